#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Interim: the network platform library's adapter records and look-ups,
// until that library lands. The host's adapters cannot be read yet, so no
// adapter is listed or found; tests of the callers seed records with
// setInterimAdapters.
struct IAdapterInfo {
    virtual ~IAdapterInfo() = default;
    virtual std::string getName() const = 0;
    virtual std::string getDescription() const = 0;
    virtual bool isExcluded() const = 0;
    virtual bool isVirtual() const = 0;
};

class KYVAdapters {
public:
    // Records of the up Ethernet and Wi-Fi adapters (and the product's own
    // virtual ones when asked).
    static std::vector<std::shared_ptr<IAdapterInfo>> getConnectedAdapters(bool includeOwnAdapters);
    // Interface indexes of the up adapters whose description contains the
    // text (case-sensitive), in enumeration order.
    static std::vector<unsigned> findAdaptersByDescription(const std::string& description);

    struct InterimAdapter {
        uint32_t index = 0;
        uint64_t luid = 0;
        std::string name;
        std::string description;
        bool physical = true; // Ethernet or Wi-Fi, as opposed to a tunnel adapter
    };
    // What the look-ups answer in this process from now on (all up).
    static void setInterimAdapters(std::vector<InterimAdapter> adapters);
    static std::vector<InterimAdapter> interimAdapters();
};
