/*
 * Checks the two halves of service security: parsing a descriptor text into entries or refusing
 * it, and deciding from the parsed entries which rights an account has.
 */
#include "platform/services/ServiceSecurity.h"

#include <gtest/gtest.h>

using kyv::platform::ServiceSecurity;

TEST(ServiceSecurityTest, DescriptorTextIsParsedOrRefused)
{
    // The refused texts each break one thing: no content, an unknown right, an unknown account, a
    // missing field, an unclosed entry and an unknown section.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {ServiceSecurity::kDefaultDescriptor, true},
        {"O:SYG:SYD:(A;;CCLC;;;SY)", true},
        {"D:P(A;;GA;;;SY)(D;;WP;;;IU)(A;;0x30;;;IU)", true},
        {"S:(AU;FA;CC;;;WD)", true},
        {"", false},
        {"D:(A;;CCXX;;;SY)", false},
        {"D:(A;;CC;;;NOBODY)", false},
        {"D:(A;;CC;;SY)", false},
        {"D:(A;;CC;;;SY", false},
        {"X:(A;;CC;;;SY)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, ServiceSecurity::parse(c.text).has_value()) << c.text;
}

TEST(ServiceSecurityTest, RightsFollowTheAccountsGroupsAndDenyEntries)
{
    auto defaults = *ServiceSecurity::parse(ServiceSecurity::kDefaultDescriptor);
    // LocalSystem changes configuration through its membership of the administrators.
    EXPECT_TRUE(ServiceSecurity::grants(defaults, "LocalSystem", ServiceSecurity::kAllAccess));
    EXPECT_TRUE(ServiceSecurity::grants(defaults, "Administrator", ServiceSecurity::kAllAccess));
    EXPECT_FALSE(ServiceSecurity::grants(defaults, "User", ServiceSecurity::kStop));
    EXPECT_TRUE(ServiceSecurity::grants(defaults, "User", ServiceSecurity::kQueryStatus));
    EXPECT_TRUE(ServiceSecurity::auditsFailure(defaults, "User", ServiceSecurity::kStop));

    // IU matches Administrator but not LocalSystem, while BA covers both. Administrator thus loses
    // stop although GA grants everything, LocalSystem keeps it, and the rights that the deny entry
    // does not name stay granted.
    auto denied = *ServiceSecurity::parse("D:(D;;WP;;;IU)(A;;GA;;;BA)");
    EXPECT_FALSE(ServiceSecurity::grants(denied, "Administrator", ServiceSecurity::kStop));
    EXPECT_TRUE(ServiceSecurity::grants(denied, "LocalSystem", ServiceSecurity::kStop));
    EXPECT_TRUE(ServiceSecurity::grants(denied, "Administrator", ServiceSecurity::kQueryConfig));
}
