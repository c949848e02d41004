/*
 * Checks how WindowsError turns a call's return value, last-error code and success criterion into
 * an Error, using one table that compares exact texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent/kelbrin/windowsapi/WindowsError.h"

using namespace kyv::agent;
using namespace kyv::agent::windowsapi;

// Last-error 997 passes under criterion 0 but fails under 1 and 3, so the pending-I/O exception
// belongs to that criterion alone. Criterion 2 reads the low 32 bits as signed: all ones is -1,
// while 0x7FFFFFFF is still positive.
TEST(WindowsError, JudgesReturnValueAndLastError)
{
    const std::uintptr_t allOnes = ~std::uintptr_t{0};
    struct Case {
        std::uintptr_t r1;
        std::uint32_t lastError;
        // Kept as an int and cast at the call, so that 7, which names no criterion, can be tested
        // too.
        int criteria;
        std::string expected; // empty: success
    } cases[] = {
        {0, 997, 0, ""},
        {0, 0, 0, ""},
        {5010, 0, 0, "CreateIpForwardEntry2: unexpected non-zero result: 5010"},
        {0, 5, 0, "CreateIpForwardEntry2: Access is denied."},
        {1, 5, 1, "CreateIpForwardEntry2: Access is denied."}, // a set last-error fails whatever was returned
        {1, 0, 1, ""},
        {0, 0, 1, "CreateIpForwardEntry2: call returned FALSE"},
        {0, 997, 1, "CreateIpForwardEntry2: Overlapped I/O operation is in progress."},
        {allOnes, 0, 2, "CreateIpForwardEntry2: negative result: -1"},
        {0x7FFFFFFF, 0, 2, ""},
        {0xFFFFFFFF00000001ull, 0, 2, ""}, // only the low 32 bits count
        {12345, 0, 3, ""},
        {0, 997, 3, "CreateIpForwardEntry2: Overlapped I/O operation is in progress."},
        {0, 0, 4, "CreateIpForwardEntry2: NULL handle returned"},
        {allOnes, 0, 4, ""},
        {0, 0, 7, "WindowsError: invalid SuccessCriteria value: 7"},
    };
    for (const auto& c : cases) {
        Error err = WindowsError(c.r1, 0, c.lastError, "CreateIpForwardEntry2", static_cast<SuccessCriteria>(c.criteria));
        EXPECT_EQ(err.text(), c.expected) << "r1=" << c.r1 << " lastError=" << c.lastError << " criteria=" << c.criteria;
    }
}
