#pragma once

#include <memory>
#include <string>
#include <vector>

// Interim: the network platform library's adapter records, until that
// library lands. No adapter can be listed yet, so the list is always empty.
struct IAdapterInfo {
    virtual ~IAdapterInfo() = default;
    virtual std::string name() const = 0;
};

class KYVAdapters {
public:
    static std::vector<std::shared_ptr<IAdapterInfo>> getConnectedAdapters(bool includeOwnAdapters);
};
