#include "core/server/CommandLogMask.h"

#include <gtest/gtest.h>

TEST(CommandLogMask, SecretMembersAreMaskedAlsoInBrokenLines)
{
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"cmd":8,"deviceName":"pc1","pin":"123456","deployKey":"abc\"def"})",
         R"({"cmd":8,"deviceName":"pc1","pin":"********","deployKey":"********"})"},
        {R"({ "cmd": 8, "PIN" : 4711 })", R"({ "cmd": 8, "PIN" :"********"})"},
        {R"({"cmd":8,"pin":"12345)", R"({"cmd":8,"pin":"********")"},
        {R"({"cmd":3,"udid":"abc","version":"5.6.19"})", R"({"cmd":3,"udid":"abc","version":"5.6.19"})"},
        {R"({"token":"t","password":"p","apiSecret":"s"})", R"({"token":"********","password":"********","apiSecret":"********"})"},
        {"not json at all", "not json at all"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskCommandSecrets(c.line), c.logged) << c.line;
}
