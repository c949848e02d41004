/*
 * Takes a firewall policy from creation to its rule list and checks the code each step returns,
 * first in normal use and then with injected faults. COM has to be initialised before a policy can
 * be created, and it is released last.
 */
#include "support/SimRootGuard.h"

#include "platform/system/Com.h"
#include "platform/filtering/FirewallPolicy.h"
#include "platform/sim/filtering/FirewallFaults.h"

#include <gtest/gtest.h>

namespace {

using namespace kyv::platform;

TEST(FirewallPolicyTest, RulesAreRemovedByNameAndFaultsAnswerTheirCode)
{
    SimRootGuard root;
    std::unique_ptr<FirewallPolicy> policy;
    EXPECT_EQ(FirewallPolicy::create(policy), Com::CO_E_NOTINITIALIZED_CODE);
    // Success codes of COM are zero or above, so a positive one passes too.
    ASSERT_GE(Com::initialize(Com::Apartment::Multithreaded), 0);
    ASSERT_EQ(FirewallPolicy::create(policy), 0);
    std::unique_ptr<FirewallRules> rules;
    ASSERT_EQ(policy->getRules(rules), 0);
    ASSERT_EQ(rules->add({"Legacy", "", FirewallRule::kDirectionIn, FirewallRule::kActionAllow, true}), 0);
    ASSERT_EQ(rules->add({"Other", "", FirewallRule::kDirectionOut, FirewallRule::kActionBlock, true}), 0);
    // Names are matched without regard to case, and removing a name that has no rule counts as
    // success.
    EXPECT_EQ(rules->remove("legacy"), 0);
    EXPECT_EQ(rules->remove("not there"), 0);
    std::vector<FirewallRule> left;
    ASSERT_EQ(rules->list(left), 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "Other");

    // The code has its top bit set, so as a signed number it is negative, -2147024891, which marks
    // a failure.
    const int32_t denied = static_cast<int32_t>(0x80070005u);
    FirewallFaults::set(FirewallOperation::Remove, denied);
    EXPECT_EQ(rules->remove("Other"), denied);
    FirewallFaults::set(FirewallOperation::GetRules, denied);
    EXPECT_EQ(policy->getRules(rules), denied);
    FirewallFaults::set(FirewallOperation::CreatePolicy, denied);
    EXPECT_EQ(FirewallPolicy::create(policy), denied);
    FirewallFaults::clear();
    EXPECT_EQ(FirewallPolicy::create(policy), 0);
    Com::uninitialize();
}

} // namespace
