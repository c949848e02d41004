#pragma once

#include "agent/typedefs/Error.h"

namespace kyv::agent {

// A value together with the error of the operation that made it; the value
// is meaningful only as the operation says (often also on failure).
template <class T>
struct Result {
    T value{};
    Error err;
};

} // namespace kyv::agent
