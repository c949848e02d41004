/*
 * Checks how windowsSMBManager switches SMB Multichannel off for client and server and later puts
 * back what it found. It reads both settings when constructed, then sends its set commands in
 * pairs, either waited for or queued behind a running change. The first test goes through the
 * simulated PowerShell; the others pass in a FakeShell, which keeps the settings and records each
 * command, so that order and number can be compared exactly. The last test destroys managers in
 * mid-state to see that a new one finishes the restore.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "SaseFixture.h"
#include "agent/components/sase/SMBManager.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "platform/net/NetState.h"
#include "support/KyvsimRun.h"

using namespace kyv::agent;
using namespace kyv::agent::sase;
using kyv::platform::NetState;

namespace {

// A PowerShell that keeps the two settings, records each command text and
// can hold the first set command until released.
class FakeShell {
public:
    // The settings as the shell reports them. Tests set them before constructing the manager,
    // which reads them at once.
    bool client = true;
    bool server = true;
    // Works once: run clears it when it holds a command, so the second command of the pair goes
    // through.
    bool holdFirstSet = false;

    windowsSMBManager::Runner runner()
    {
        // Only the last argument, the command text, is used. The lambda keeps this, so the shell
        // must outlive the manager; the tests declare it first.
        return [this](const ContextPtr&, const std::vector<std::string>& args) { return run(args.back()); };
    }

    sys::CommandOutput run(const std::string& text)
    {
        std::unique_lock lock(mu);
        // Recording and effect happen under one lock, so whoever sees a command in ran also sees
        // the setting it changed. Only a held command is visible before it takes effect.
        ran.push_back(text);
        cv.notify_all();
        if (holdFirstSet && text.rfind("Set-", 0) == 0) {
            holdFirstSet = false;
            held = true;
            cv.notify_all();
            // The wait gives up the lock, so the test can look at ran and call release while the
            // command is stuck here.
            cv.wait(lock, [&] { return !held; });
        }
        // The answer ends in CRLF, as PowerShell output does, so the manager has to cope with the
        // line ending.
        if (text == windowsSMBManager::clientReadCommand()) return {client ? "True\r\n" : "False\r\n", "", {}};
        if (text == windowsSMBManager::serverReadCommand()) return {server ? "True\r\n" : "False\r\n", "", {}};
        // Picks the setting by the start of the text and leaves null for anything else, which then
        // fails with exit status 1. The text of kServerOff, for example, selects server and sets
        // it to false.
        bool* side = text.rfind("Set-SmbClientConfiguration", 0) == 0 ? &client : text.rfind("Set-SmbServerConfiguration", 0) == 0 ? &server
                                                                                                                                   : nullptr;
        if (!side) return {"", "stand-in: unrecognised command", Error::of(sys::VtCommandError{Error::make("runCommand: error: exit status 1"), 1})};
        *side = text.find("$true") != std::string::npos;
        return {"", "", {}};
    }

    // Waits for the event, never for a time; the bound only ends a broken run.
    bool waitFor(const std::function<bool()>& done)
    {
        // The condition runs with mu held, so it reads the fields directly; calling commands() in
        // it would lock mu a second time.
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::minutes(2), done);
    }
    void release()
    {
        std::lock_guard lock(mu);
        held = false;
        cv.notify_all();
    }
    std::vector<std::string> commands()
    {
        std::lock_guard lock(mu);
        return ran;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;
    bool held = false;
};

const std::string kClientOff = "Set-SmbClientConfiguration -EnableMultiChannel $false -Force";
const std::string kServerOff = "Set-SmbServerConfiguration -EnableMultiChannel $false -Force";
const std::string kClientOn = "Set-SmbClientConfiguration -EnableMultiChannel $true -Force";
const std::string kServerOn = "Set-SmbServerConfiguration -EnableMultiChannel $true -Force";

class SMBManagerTest : public SaseFixture {
protected:
    ContextPtr ctx = Context::withCancel(Context::background()).first;
};

} // namespace

TEST_F(SMBManagerTest, SwitchesBothSidesOffAndBackThroughTheStandIn)
{
    NetState::setSmbMultichannel(true);
    NetState::setSmbServerMultichannel(true);
    {
        windowsSMBManager smb(ctx, "");
        EXPECT_TRUE(smb.originalClientState());
        EXPECT_TRUE(smb.originalServerState());
        ASSERT_FALSE(smb.disableSMB(ctx, false));
        EXPECT_FALSE(NetState::smbMultichannel());
        EXPECT_FALSE(NetState::smbServerMultichannel());
        ASSERT_FALSE(smb.restoreSMB(ctx, false));
    }
    EXPECT_TRUE(NetState::smbMultichannel());
    EXPECT_TRUE(NetState::smbServerMultichannel());
    const std::string journal = runKyvsim({"cmd", "journal", "powershell"});
    for (const std::string& text : {kClientOff, kServerOff, kClientOn, kServerOn, std::string("(Get-SmbServerConfiguration).EnableMultiChannel")})
        EXPECT_NE(journal.find(text), std::string::npos) << text << " not in\n"
                                                         << journal;
    // Both sides must have been switched off before the first one is switched on again.
    EXPECT_LT(journal.find(kServerOff), journal.find(kClientOn));
    // Any other SMB text fails loudly.
    int status = 0;
    runKyvsim({"cmd", "clear", "--journal"}, &status);
    auto out = sys::Commands::RunCommandContext(ctx, windowsSMBManager::command("Set-SmbServerConfiguration -EnableMultiChannel $false"));
    EXPECT_TRUE(out.err);
    EXPECT_NE(out.stdErr.find("stand-in: unrecognised command"), std::string::npos);
}

TEST_F(SMBManagerTest, RestoresWhatItFoundAndNothingWhenBothWereOff)
{
    // With one side on, restore writes both sides, the server back to off. With both off it sends
    // nothing and only logs that.
    struct Case {
        bool client, server;
        std::vector<std::string> restore;
    } cases[] = {
        {true, false, {kClientOn, kServerOff}},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        FakeShell shell;
        shell.client = c.client;
        shell.server = c.server;
        {
            windowsSMBManager smb(ctx, "", shell.runner());
            ASSERT_FALSE(smb.disableSMB(ctx, false));
            ASSERT_FALSE(smb.restoreSMB(ctx, false));
        }
        auto ran = shell.commands();
        // The off commands are sent even if both settings already read off, so these four come
        // first in either case.
        std::vector<std::string> expected = {windowsSMBManager::clientReadCommand(), windowsSMBManager::serverReadCommand(), kClientOff,
                                             kServerOff};
        expected.insert(expected.end(), c.restore.begin(), c.restore.end());
        EXPECT_EQ(ran, expected);
    }
    EXPECT_EQ(log.count("RestoreSMB: SMB Multichannel was originally disabled on both client and server, no need to restore"), 1);
}

TEST_F(SMBManagerTest, ChangesQueuedBehindASlowCommandCostOnePair)
{
    FakeShell shell;
    windowsSMBManager smb(ctx, "", shell.runner());
    shell.holdFirstSet = true;
    ASSERT_FALSE(smb.DisableSMBAsync(ctx));
    // Once the first change is held it has left the queue, so the changes below start filling an
    // empty one.
    ASSERT_TRUE(shell.waitFor([&] { return shell.held; }));
    ASSERT_FALSE(smb.RestoreSMBAsync(ctx));
    ASSERT_FALSE(smb.DisableSMBAsync(ctx));
    ASSERT_FALSE(smb.RestoreSMBAsync(ctx));
    // Three changes above and five here (i from 3 to 7) make 8, which fills the queue; the next of
    // either kind is refused.
    for (int i = 3; i < 8; ++i) ASSERT_FALSE(smb.DisableSMBAsync(ctx));
    EXPECT_EQ(smb.DisableSMBAsync(ctx).text(), "DisableSMB: smbStateUpdate queue full");
    EXPECT_EQ(smb.RestoreSMBAsync(ctx).text(), "RestoreSMB: smbStateUpdate queue full");
    shell.release();
    // Two reads, two commands of the held change and two of the last queued one make 6; the other
    // seven queued changes send nothing.
    ASSERT_TRUE(shell.waitFor([&] { return shell.ran.size() == 6; }));
    // One more change, to see that nothing else was waiting.
    ASSERT_FALSE(smb.restoreSMB(ctx, false));
    auto ran = shell.commands();
    // The synchronous restore adds its own pair, 6 + 2 = 8. A leftover change would have raised
    // the count.
    ASSERT_EQ(ran.size(), 8u);
    EXPECT_EQ(ran[2], kClientOff);
    EXPECT_EQ(ran[4], kClientOff) << "only the last of the queued changes ran";
    EXPECT_EQ(ran[6], kClientOn);
}

TEST_F(SMBManagerTest, AnAgentThatStoppedWhileSwitchedOffRestoresTheUsersSettings)
{
    FakeShell shell;
    shell.client = true;
    shell.server = false;
    {
        windowsSMBManager smb(ctx, globalconsts::kRouteDb, shell.runner());
        // The manager goes out of scope without a restore, as when an agent stops while
        // Multichannel is off.
        ASSERT_FALSE(smb.disableSMB(ctx, false));
    }
    EXPECT_FALSE(shell.client);
    {
        // The next start reads "off" on both sides, but the kept settings win.
        windowsSMBManager smb(ctx, globalconsts::kRouteDb, shell.runner());
        EXPECT_TRUE(smb.originalClientState());
        EXPECT_FALSE(smb.originalServerState());
        // Nobody calls restoreSMB here: the new manager restores by itself because it found kept
        // settings.
        ASSERT_TRUE(shell.waitFor([&] { return shell.client; }));
        // Two reads and two off commands from the first manager, then two reads and two restores
        // from the second, make 8. Waiting for the client alone could miss the server's command.
        ASSERT_TRUE(shell.waitFor([&] { return shell.ran.size() == 8; }));
    }
    EXPECT_TRUE(shell.client);
    EXPECT_FALSE(shell.server);
    {
        // Restored: a later start takes what it reads.
        shell.client = false;
        windowsSMBManager smb(ctx, globalconsts::kRouteDb, shell.runner());
        EXPECT_FALSE(smb.originalClientState());
    }
}
