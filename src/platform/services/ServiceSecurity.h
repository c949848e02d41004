#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// Security descriptors of the simulated services, kept as their SDDL text
// and checked against the simulated caller. Only what services need is
// understood: allow and deny entries with well-known trustees in the
// discretionary list, and audit entries in the audit list.
class ServiceSecurity {
public:
    // Service access rights as Windows numbers them.
    static constexpr uint32_t kQueryConfig = 0x0001;        // CC
    static constexpr uint32_t kChangeConfig = 0x0002;       // DC
    static constexpr uint32_t kQueryStatus = 0x0004;        // LC
    static constexpr uint32_t kEnumerateDependents = 0x0008; // SW
    static constexpr uint32_t kStart = 0x0010;              // RP
    static constexpr uint32_t kStop = 0x0020;               // WP
    static constexpr uint32_t kPauseContinue = 0x0040;      // DT
    static constexpr uint32_t kInterrogate = 0x0080;        // LO
    static constexpr uint32_t kUserDefinedControl = 0x0100; // CR
    static constexpr uint32_t kDelete = 0x10000;            // SD
    static constexpr uint32_t kReadControl = 0x20000;       // RC
    static constexpr uint32_t kWriteDac = 0x40000;          // WD
    static constexpr uint32_t kWriteOwner = 0x80000;        // WO
    static constexpr uint32_t kAllAccess = 0xF01FF;

    // What CreateService gives a new service when nobody sets a descriptor.
    // LocalSystem holds the administrators' rights through its membership
    // of that group; interactive users may only look.
    static constexpr const char* kDefaultDescriptor =
        "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
        "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

    // The simulated caller's account, from KYV_SIM_ACCOUNT: "LocalSystem",
    // "Administrator" (the default) or "User" (an interactive user without
    // administrator rights). Service processes run as their service's account.
    static constexpr const char* kAccountEnv = "KYV_SIM_ACCOUNT";
    static std::string callerAccount();

    // The trustee abbreviations whose entries apply to an account
    // (LocalSystem: SY, BA, SU, WD; Administrator: BA, IU, AU, WD; ...).
    static std::vector<std::string> trusteesOf(std::string_view account);
    static bool isAdministrator(std::string_view account);

    struct Entry {
        bool allow = true;      // A or D in the discretionary list; AU in the audit list
        bool auditFailure = false;
        bool auditSuccess = false;
        uint32_t mask = 0;
        std::string trustee;
    };
    struct Descriptor {
        std::vector<Entry> dacl;
        std::vector<Entry> sacl;
        bool hasDacl = false;
        bool hasSacl = false;
    };

    // Parses descriptor text; nothing for text Windows would refuse.
    static std::optional<Descriptor> parse(std::string_view sddl);

    // The rights of `desired` that the descriptor grants to the account
    // (first matching deny wins over later allows, as Windows evaluates).
    static bool grants(const Descriptor& descriptor, std::string_view account, uint32_t desired);

    // True when the audit list asks for a failed use of these rights to be recorded.
    static bool auditsFailure(const Descriptor& descriptor, std::string_view account, uint32_t desired);
};

} // namespace kyv::platform
