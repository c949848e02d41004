#pragma once

#include "platform/filtering/FilterTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// What the simulated engine knows of its layers and condition fields: which
// layers exist, which fields each one classifies on and which value types a
// field takes. Names are the SDK's without their prefix ("ALE_AUTH_CONNECT_V4",
// "IP_REMOTE_PORT").
class FilterLayers {
public:
    struct Layer {
        std::string name;
        Guid key;
        bool v6 = false;
        std::vector<Guid> fields;
    };

    static const std::vector<Layer>& all();
    static const Layer* find(const Guid& key);
    // The short name, the SDK's full name or the GUID text; case ignored.
    static const Layer* findByName(std::string_view name);

    // The default (all-zero) sublayer and the built-in ones.
    static bool isKnownSublayer(const Guid& key);

    // True when the field takes values of this type on a layer of that family.
    static bool acceptsType(const Guid& field, bool v6, uint32_t type);

    // The short name of a field ("IP_REMOTE_PORT"), or its GUID text.
    static std::string fieldName(const Guid& field);
    // A short name, the SDK's full name or a GUID text; false when unknown.
    static bool fieldByName(std::string_view name, Guid& out);
};

} // namespace kyv::platform
