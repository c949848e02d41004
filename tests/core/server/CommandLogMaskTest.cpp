/*
 * Checks that maskCommandSecrets hides the values of secret members in command lines before they
 * are logged, whether or not the line is valid JSON.
 */
#include "core/server/CommandLogMask.h"

#include <gtest/gtest.h>

TEST(CommandLogMask, SecretMembersAreMaskedAlsoInBrokenLines)
{
    struct Case {
        const char* line;
        const char* logged;
    };
    // A line the JSON reader accepts comes back in compact form with the whole value replaced, so
    // the number 4711 and an array both become one masked string. A line it rejects is cut at the
    // secret word and masked to its end: "deploy_KEY = DEP6" keeps "deploy_" and loses the rest.
    // Text without a secret name stays as it is.
    const Case cases[] = {
        {R"({"cmd":8,"deviceName":"pc1","pin":"123456","deployKey":"abc\"def"})",
         R"({"cmd":8,"deviceName":"pc1","pin":"********","deployKey":"********"})"},
        {R"({ "cmd": 8, "PIN" : 4711 })", R"({"cmd":8,"PIN":"********"})"},
        {R"({"cmd":8,"pin":"12345)", R"({"cmd":8,"********)"},
        {R"({"cmd":3,"udid":"abc","version":"5.6.19"})", R"({"cmd":3,"udid":"abc","version":"5.6.19"})"},
        {R"({"token":"t","password":"p","apiSecret":"s"})", R"({"token":"********","password":"********","apiSecret":"********"})"},
        {"not json at all", "not json at all"},
        // Single quotes, read by the JSON reader as well.
        {"{'pin':'PIN1','deployKey':'DEP1'}", R"({"pin":"********","deployKey":"********"})"},
        {"{'cmd':8,'pin':'PIN2', x}", "{'cmd':8,'********"},
        // Every element of an array, and secrets at any depth.
        {R"({"deployKey":["DEP2","DEP3"],"a":[{"b":{"Token":["T1"]}}]})",
         R"({"deployKey":"********","a":[{"b":{"Token":"********"}}]})"},
        {R"({"cmd":8,"deployKey":["DEP4","DEP5"], x)", R"({"cmd":8,"deploy********)"},
        // Escaped and bare names in text that is no JSON.
        {R"({"cmd":8,"\u0050in":"PIN3" x)", R"({"cmd":8,"********)"},
        {R"(x p\in: PIN4)", "x ********"},
        {"deploy_KEY = DEP6", "deploy_********"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(maskCommandSecrets(c.line), c.logged) << c.line;
}
