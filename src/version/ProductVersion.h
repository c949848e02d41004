#pragma once

namespace kyv {

// The version this program was built as, e.g. "5.6.19": the number the
// programs report, send and name their version folder by. Each program links
// one definition of it (see src/version/CMakeLists.txt).
const char* productVersion();

} // namespace kyv
