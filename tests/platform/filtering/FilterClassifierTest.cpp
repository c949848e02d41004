/*
 * Installs filters through the engine, then asks the classifier about single packets and compares
 * both the decision and the name of the filter behind it. The engine handle is closed before the
 * first packet is classified, so the filters have to outlast the session that added them.
 */
#include "support/SimRootGuard.h"

#include "platform/filtering/FilterEngine.h"
#include "platform/sim/filtering/FilterClassifier.h"

#include <gtest/gtest.h>

namespace {

using namespace kyv::platform;

FilterCondition port(uint16_t number)
{
    return {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, FWP_UINT16, number, 0};
}

FilterCondition range(uint32_t address, uint32_t mask)
{
    return {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK, address, mask};
}

struct Rule {
    std::u16string name;
    Guid layer;
    Guid sublayer;
    uint8_t weight;
    bool permit;
    std::vector<FilterCondition> conditions;
};

// Returns void because the ASSERT macros leave the function they stand in with a plain return.
void install(const std::vector<Rule>& rules)
{
    FilterEngine::Handle engine = 0;
    ASSERT_EQ(FilterEngine::open(RPC_C_AUTHN_WINNT, nullptr, engine), 0u);
    for (const Rule& rule : rules) {
        Filter filter;
        filter.displayName = rule.name;
        filter.layerKey = rule.layer;
        filter.subLayerKey = rule.sublayer;
        filter.weightType = FWP_UINT8;
        filter.weight = rule.weight;
        filter.actionType = rule.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        filter.conditions = rule.conditions;
        ASSERT_EQ(FilterEngine::filterAdd(engine, filter, nullptr), 0u);
    }
    FilterEngine::close(engine);
}

// The verdict and the name of the deciding filter ("" when none matched).
std::pair<bool, std::u16string> verdict(const FilterClassifier::Packet& packet)
{
    FilterClassifier::Verdict out;
    EXPECT_EQ(FilterClassifier::classify(packet, out), 0u);
    return {out.permitted, out.decidedBy ? out.decidedBy->displayName : u""};
}

TEST(FilterClassifierTest, WeightDecidesWithinASublayerAndABlockWinsAcrossSublayers)
{
    SimRootGuard root;
    const uint32_t net = 0x0a010000, mask16 = 0xffff0000;
    // Conditions on different fields must all hold, while several on the same field are
    // alternatives: "web permit" needs the range and either port 80 or port 443.
    install({
        {u"range block", FWPM_LAYER_ALE_AUTH_CONNECT_V4, {}, 5, false, {range(net, mask16)}},
        {u"web permit", FWPM_LAYER_ALE_AUTH_CONNECT_V4, {}, 15, true, {range(net, mask16), port(80), port(443)}},
        {u"v6 permit", FWPM_LAYER_ALE_AUTH_CONNECT_V6, FWPM_SUBLAYER_UNIVERSAL, 1, true, {port(53)}},
        {u"v6 block", FWPM_LAYER_ALE_AUTH_CONNECT_V6, {}, 0, false, {port(53)}},
    });
    FilterClassifier::Packet packet;
    packet.remoteAddress = 0x0a010203;
    packet.remotePort = 443;
    EXPECT_EQ(verdict(packet), std::make_pair(true, std::u16string(u"web permit")));
    // Port 22 meets neither port condition of the permit, which leaves the block to decide.
    packet.remotePort = 22;
    EXPECT_EQ(verdict(packet), std::make_pair(false, std::u16string(u"range block")));
    packet.remoteAddress = 0x0a020203;
    EXPECT_EQ(verdict(packet), std::make_pair(true, std::u16string()));
    packet.outbound = false; // the connect layer does not see inbound packets
    // The address goes back into the blocked range, so that only the direction can explain the
    // missing match.
    packet.remoteAddress = 0x0a010203;
    EXPECT_EQ(verdict(packet), std::make_pair(true, std::u16string()));

    FilterClassifier::Packet v6;
    v6.v6 = true;
    v6.protocol = 17;
    v6.remotePort = 53;
    // Weights are compared only inside one sublayer. The permit has weight 1 and the block 0, but
    // they sit in different sublayers, so the block wins.
    EXPECT_EQ(verdict(v6), std::make_pair(false, std::u16string(u"v6 block")));
}

} // namespace
