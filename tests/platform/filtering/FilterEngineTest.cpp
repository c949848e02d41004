/*
 * Drives the filter engine through sessions, transactions, enumeration and injected faults, and
 * checks the status codes and the filters left behind. The fixture's guard gives the tests a
 * simulated root to keep their filters in. Most tests open a writing and a reading session side by
 * side and list filter names through both, which shows when a change becomes visible. One test
 * puts the writer into a second process, which runs the command loop at the end and answers a
 * status for each line it reads.
 */
#include "support/HelperProcess.h"
#include "support/SimRootGuard.h"

#include "platform/filtering/FilterEngine.h"
#include "platform/sim/filtering/FilterEngineFaults.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace kyv::platform;

// Gives a filter that the engine accepts as it stands, so a test can change one field and put the
// outcome down to that field.
Filter portBlock(const std::u16string& name, uint16_t port, const Guid& layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4)
{
    Filter filter;
    filter.displayName = name;
    filter.layerKey = layer;
    filter.weightType = FWP_UINT8;
    filter.weight = 3;
    filter.actionType = FWP_ACTION_BLOCK;
    filter.conditions = {{FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, FWP_UINT16, port, 0}};
    return filter;
}

// The wait is the session's limit for getting the writer's place while another session holds it. A
// failed open is recorded by the EXPECT, and the handle is returned regardless.
FilterEngine::Handle openEngine(bool dynamic, uint32_t waitMs = 0)
{
    FilterSession session{dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0u, waitMs};
    FilterEngine::Handle engine = 0;
    EXPECT_EQ(FilterEngine::open(RPC_C_AUTHN_WINNT, &session, engine), 0u);
    return engine;
}

// Lists one layer only, in the order the filters were added, as seen by the given session: inside
// its own transaction that includes changes not yet committed.
std::vector<std::u16string> names(FilterEngine::Handle engine, const Guid& layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4)
{
    FilterEnumTemplate only;
    only.layerKey = layer;
    FilterEngine::EnumHandle handle;
    std::vector<Filter> filters;
    EXPECT_EQ(FilterEngine::filterCreateEnumHandle(engine, &only, handle), 0u);
    // The count is the largest 32-bit number, so a single call fetches all matches and no loop is
    // needed.
    EXPECT_EQ(FilterEngine::filterEnum(engine, handle, 0xffffffffu, filters), 0u);
    FilterEngine::filterDestroyEnumHandle(engine, handle);
    std::vector<std::u16string> out;
    for (const Filter& filter : filters)
        out.push_back(filter.displayName);
    return out;
}

using Names = std::vector<std::u16string>;

class FilterEngineTest : public testing::Test {
protected:
    SimRootGuard m_root;
};

TEST_F(FilterEngineTest, TransactionsAreOnePerSessionAndVisibleToOthersOnlyAfterCommit)
{
    auto writer = openEngine(true);
    auto reader = openEngine(false);
    EXPECT_EQ(FilterEngine::transactionCommit(writer), FWP_E_NO_TXN_IN_PROGRESS);
    EXPECT_EQ(FilterEngine::transactionAbort(writer), FWP_E_NO_TXN_IN_PROGRESS);

    ASSERT_EQ(FilterEngine::transactionBegin(writer, 0), 0u);
    // A second begin is refused, not nested. The first transaction stays open, and the add below
    // goes into it.
    EXPECT_EQ(FilterEngine::transactionBegin(writer, 0), FWP_E_TXN_IN_PROGRESS);
    // Pins the number itself, since the comparison above would pass with whatever value the
    // constant had.
    EXPECT_EQ(FWP_E_TXN_IN_PROGRESS, 0x8032000Eu);
    uint64_t id = 0;
    ASSERT_EQ(FilterEngine::filterAdd(writer, portBlock(u"a", 53), &id), 0u);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(names(writer), Names{u"a"});
    // The reader is neither held up by the open transaction nor shown its contents.
    EXPECT_EQ(names(reader), Names{});
    ASSERT_EQ(FilterEngine::transactionAbort(writer), 0u);
    EXPECT_EQ(names(writer), Names{});

    ASSERT_EQ(FilterEngine::transactionBegin(writer, 0), 0u);
    ASSERT_EQ(FilterEngine::filterAdd(writer, portBlock(u"b", 53), &id), 0u);
    ASSERT_EQ(FilterEngine::transactionCommit(writer), 0u);
    EXPECT_EQ(names(reader), Names{u"b"});

    // A delete inside a transaction is seen by others only after commit too.
    ASSERT_EQ(FilterEngine::transactionBegin(writer, 0), 0u);
    // The id is that of "b", because the second add overwrote the one handed out in the aborted
    // transaction.
    ASSERT_EQ(FilterEngine::filterDeleteById(writer, id), 0u);
    // The transaction already sees its own delete, so the same id is no longer found.
    EXPECT_EQ(FilterEngine::filterDeleteById(writer, id), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(names(writer), Names{});
    EXPECT_EQ(names(reader), Names{u"b"});
    ASSERT_EQ(FilterEngine::transactionCommit(writer), 0u);
    EXPECT_EQ(names(reader), Names{});

    FilterEngine::close(writer);
    FilterEngine::close(reader);
    // The handle was closed just above, and its number is answered with a status of its own.
    EXPECT_EQ(FilterEngine::transactionBegin(writer, 0), ERROR_INVALID_HANDLE_CODE);
}

TEST_F(FilterEngineTest, FiltersAddedInATransactionKeepTheIdsTheyWereGiven)
{
    auto writer = openEngine(true);
    auto reader = openEngine(false);
    uint64_t before = 0;
    // Added outside a transaction, this one is committed at once and gives a lower bound for the
    // ids that follow.
    ASSERT_EQ(FilterEngine::filterAdd(reader, portBlock(u"before", 80), &before), 0u);
    ASSERT_EQ(FilterEngine::transactionBegin(writer, 0), 0u);
    std::vector<uint64_t> ids(3);
    // The digit is computed from the index, which gives the names set0, set1 and set2 for ids[0]
    // to ids[2].
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(FilterEngine::filterAdd(writer, portBlock(u"set" + std::u16string(1, u'0' + i), 53), &ids[i]), 0u);
    EXPECT_GT(ids[0], before);
    EXPECT_LT(ids[0], ids[1]);
    // One added in the transaction is deleted there, once.
    ASSERT_EQ(FilterEngine::filterDeleteById(writer, ids[1]), 0u);
    EXPECT_EQ(FilterEngine::filterDeleteById(writer, ids[1]), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(names(writer), (Names{u"before", u"set0", u"set2"}));
    ASSERT_EQ(FilterEngine::transactionCommit(writer), 0u);

    FilterEnumTemplate only;
    only.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    FilterEngine::EnumHandle handle;
    std::vector<Filter> filters;
    ASSERT_EQ(FilterEngine::filterCreateEnumHandle(reader, &only, handle), 0u);
    ASSERT_EQ(FilterEngine::filterEnum(reader, handle, 0xffffffffu, filters), 0u);
    FilterEngine::filterDestroyEnumHandle(reader, handle);
    // What remains is "before", "set0" and "set2" in that order, so positions 1 and 2 must carry
    // ids[0] and ids[2]. The gap left by the deleted filter is not closed by renumbering.
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[1].filterId, ids[0]);
    EXPECT_EQ(filters[2].filterId, ids[2]);
    EXPECT_EQ(filters[2].conditions[0].value, 53u);
    // The ids go on after the ones the transaction gave out.
    uint64_t after = 0;
    ASSERT_EQ(FilterEngine::filterAdd(reader, portBlock(u"after", 81), &after), 0u);
    EXPECT_GT(after, ids[2]);
    // An id is not tied to its session: the reader deletes a filter that the writer added.
    EXPECT_EQ(FilterEngine::filterDeleteById(reader, ids[2]), 0u);
    FilterEngine::close(writer);
    FilterEngine::close(reader);
}

TEST_F(FilterEngineTest, AnotherWriterWaitsForTheTransactionThenTimesOut)
{
    auto first = openEngine(true);
    // Thirty milliseconds is long enough to show a wait that ends in a timeout and short enough to
    // keep the test quick.
    auto second = openEngine(true, 30);
    ASSERT_EQ(FilterEngine::transactionBegin(first, 0), 0u);
    EXPECT_EQ(FilterEngine::transactionBegin(second, 0), FWP_E_TIMEOUT);
    // An add outside a transaction runs in one of its own, so it waits too.
    EXPECT_EQ(FilterEngine::filterAdd(second, portBlock(u"late", 1), nullptr), FWP_E_TIMEOUT);
    ASSERT_EQ(FilterEngine::transactionCommit(first), 0u);
    // The begin that timed out left no transaction behind in this session, so the add gets one of
    // its own and commits it.
    EXPECT_EQ(FilterEngine::filterAdd(second, portBlock(u"now", 1), nullptr), 0u);
    EXPECT_EQ(names(first), Names{u"now"});
    FilterEngine::close(first);
    FilterEngine::close(second);
}

TEST_F(FilterEngineTest, DynamicSessionFiltersEndWithTheSessionOrdinaryOnesStay)
{
    auto dynamic = openEngine(true);
    auto ordinary = openEngine(false);
    ASSERT_EQ(FilterEngine::filterAdd(dynamic, portBlock(u"dynamic", 1), nullptr), 0u);
    ASSERT_EQ(FilterEngine::filterAdd(ordinary, portBlock(u"ordinary", 2), nullptr), 0u);
    Filter persistent = portBlock(u"persistent", 3);
    persistent.flags = FWPM_FILTER_FLAG_PERSISTENT;
    // Filters of a dynamic session end with it, which rules out a persistent one, and the add is
    // refused.
    EXPECT_EQ(FilterEngine::filterAdd(dynamic, persistent, nullptr), 0x8032000Bu);
    FilterEngine::close(dynamic);
    FilterEngine::close(ordinary);
    // A third session is opened after both others are closed, so its list holds only what outlived
    // them.
    auto later = openEngine(false);
    EXPECT_EQ(names(later), Names{u"ordinary"});
    FilterEngine::close(later);
}

TEST_F(FilterEngineTest, AnotherProcessSeesCommittedFiltersUntilItsOwnerIsKilled)
{
    HelperProcess helper("EngineHelper.DISABLED_Commands");
    // The helper answers with the status of the call it made, and "0" stands for success.
    ASSERT_EQ(helper.send("open"), "0");
    ASSERT_EQ(helper.send("begin"), "0");
    ASSERT_EQ(helper.send("add"), "0");
    auto engine = openEngine(false);
    EXPECT_EQ(names(engine), Names{});
    ASSERT_EQ(helper.send("commit"), "0");
    EXPECT_EQ(names(engine), Names{u"helper"});
    // Killed inside a transaction, and not yet reaped: what it added there
    // is rolled back and the writer's place is free again.
    ASSERT_EQ(helper.send("begin"), "0");
    ASSERT_EQ(helper.send("add"), "0");
    helper.kill(false);
    // The first "helper" filter had been committed and is gone as well: the helper's session is
    // dynamic, so its death ends the filters it owned.
    EXPECT_EQ(names(engine), Names{});
    EXPECT_EQ(FilterEngine::transactionBegin(engine, 0), 0u);
    FilterEngine::transactionAbort(engine);
    FilterEngine::close(engine);
}

TEST_F(FilterEngineTest, FiltersAreCheckedAgainstTheirLayer)
{
    auto engine = openEngine(true);
    struct Case {
        const char* what;
        std::function<void(Filter&)> change;
        uint32_t status;
    };
    // The unknown keys are real ones of another kind, a condition key used as a layer and a layer
    // key used as a sublayer. An 8-bit weight is limited to 0 to 15, so 16 is refused although it
    // fits the type, while a 64-bit weight may use its full range.
    const std::vector<Case> cases = {
        {"valid", [](Filter&) {}, 0},
        {"unknown layer", [](Filter& f) { f.layerKey = FWPM_CONDITION_IP_PROTOCOL; }, FWP_E_LAYER_NOT_FOUND},
        {"unknown sublayer", [](Filter& f) { f.subLayerKey = FWPM_LAYER_STREAM_V4; }, FWP_E_SUBLAYER_NOT_FOUND},
        {"universal sublayer", [](Filter& f) { f.subLayerKey = FWPM_SUBLAYER_UNIVERSAL; }, 0},
        {"no name", [](Filter& f) { f.displayName.clear(); }, FWP_E_NULL_DISPLAY_NAME},
        {"port on a packet layer", [](Filter& f) { f.layerKey = FWPM_LAYER_OUTBOUND_IPPACKET_V4; },
         FWP_E_CONDITION_NOT_FOUND},
        {"port of the wrong type", [](Filter& f) { f.conditions[0].type = FWP_UINT32; }, FWP_E_TYPE_MISMATCH},
        {"4-bit weight above 15", [](Filter& f) { f.weight = 16; }, FWP_E_INVALID_WEIGHT},
        {"64-bit weight", [](Filter& f) { f.weightType = FWP_UINT64; f.weight = ~0ull; }, 0},
        {"no action", [](Filter& f) { f.actionType = 0; }, FWP_E_INVALID_ACTION_TYPE},
        {"automatic weight", [](Filter& f) { f.weightType = FWP_EMPTY; }, E_NOTIMPL_CODE},
    };
    for (const Case& c : cases) {
        // A fresh filter per case keeps the changes of one case out of the next.
        Filter filter = portBlock(u"x", 53);
        c.change(filter);
        EXPECT_EQ(FilterEngine::filterAdd(engine, filter, nullptr), c.status) << c.what;
    }
    EXPECT_EQ(FilterEngine::filterDeleteById(engine, 999999), FWP_E_FILTER_NOT_FOUND);
    FilterEngine::close(engine);
}

TEST_F(FilterEngineTest, FaultsFailTheirOperationForEveryProcess)
{
    auto engine = openEngine(true);
    const Guid v6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    // This fault is bound to the IPv6 layer, whereas the commit fault takes no layer.
    FilterEngineFaults::set(FilterOperation::Enumerate, &v6, 0x80320004u);
    FilterEngineFaults::set(FilterOperation::Commit, nullptr, 0x8032000Fu);
    EXPECT_EQ(names(engine), Names{}); // the other layer still enumerates
    FilterEnumTemplate only;
    only.layerKey = v6;
    FilterEngine::EnumHandle handle;
    std::vector<Filter> filters;
    // Creating the enumeration still succeeds, as the fault strikes only when filters are fetched.
    ASSERT_EQ(FilterEngine::filterCreateEnumHandle(engine, &only, handle), 0u);
    EXPECT_EQ(FilterEngine::filterEnum(engine, handle, 10, filters), 0x80320004u);

    ASSERT_EQ(FilterEngine::transactionBegin(engine, 0), 0u);
    ASSERT_EQ(FilterEngine::filterAdd(engine, portBlock(u"x", 1), nullptr), 0u);
    // A commit that fails also ends its transaction: the abort finds none to end, and the added
    // filter is dropped.
    EXPECT_EQ(FilterEngine::transactionCommit(engine), 0x8032000Fu);
    EXPECT_EQ(FilterEngine::transactionAbort(engine), FWP_E_NO_TXN_IN_PROGRESS);
    EXPECT_EQ(names(engine), Names{});

    FilterEngineFaults::clear();
    // Only new sessions are affected. The handle opened at the start of the test stays usable and
    // is closed at the end.
    FilterEngineFaults::set(FilterOperation::Open, nullptr, 5);
    FilterEngine::Handle other = 0;
    EXPECT_EQ(FilterEngine::open(RPC_C_AUTHN_WINNT, nullptr, other), 5u);
    FilterEngineFaults::clear();
    FilterEngine::close(engine);
}

} // namespace

// The second process of AnotherProcessSeesCommittedFiltersUntilItsOwnerIsKilled.
TEST(EngineHelper, DISABLED_Commands)
{
    // Kept outside the loop because all later commands work on the session that "open" made.
    FilterEngine::Handle engine = 0;
    std::string command;
    while (std::getline(std::cin, command)) {
        // An unknown command is answered with this status, so the sender still gets a reply.
        uint32_t status = ERROR_INVALID_PARAMETER_CODE;
        if (command == "open") {
            FilterSession session{FWPM_SESSION_FLAG_DYNAMIC, 0};
            status = FilterEngine::open(RPC_C_AUTHN_WINNT, &session, engine);
        } else if (command == "begin") {
            status = FilterEngine::transactionBegin(engine, 0);
        } else if (command == "add") {
            status = FilterEngine::filterAdd(engine, portBlock(u"helper", 53), nullptr);
        } else if (command == "commit") {
            status = FilterEngine::transactionCommit(engine);
        }
        // The sender waits for this line, so it has to be flushed at once. The leading word sets
        // it apart from what gtest prints to the same stream.
        std::cout << "reply " << status << std::endl;
    }
}
