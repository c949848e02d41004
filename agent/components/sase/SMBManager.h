#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/sase/RouteDb.h"
#include "agent/messenger/broker/BoundedQueue.h"
#include "agent/sys/Commands.h"
#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::sase {

enum class smbState { smbDisable = 0,
                      smbRestore = 1 };

struct smbStateChange {
    smbState state = smbState::smbDisable;
    bool originalClientState = false;
    bool originalServerState = false;
    ContextPtr ctx;
    std::shared_ptr<broker::BoundedQueue<Error>> rsp;
};

// Switches SMB multichannel off on the client and server side while the
// tunnel is up and puts the settings found before back afterwards, on one
// task of its own fed by a queue of 8, so the slow PowerShell commands
// never hold up a bring-up or an undo. Of the changes that pile up while a
// command runs only the last is carried out.
//
// The settings found before the first switch-off are kept in the route
// store's file, so that an agent that stopped while SMB was off restores the
// user's settings at its next start instead of taking "off" as original.
class windowsSMBManager {
public:
    using Runner = std::function<sys::CommandOutput(const ContextPtr&, const std::vector<std::string>&)>;

    static constexpr std::size_t queueCapacity = 8;
    static constexpr const char* stateBucket = "SMBMultichannel";
    static constexpr const char* stateKey = "originalState";

    static std::vector<std::string> command(const std::string& text);
    static const char* clientReadCommand() { return "(Get-SmbClientConfiguration).EnableMultiChannel"; }
    static const char* serverReadCommand() { return "(Get-SmbServerConfiguration).EnableMultiChannel"; }

    // Starts the task and reads the settings (at most 10 s). With a store path
    // the settings of an earlier run that were never restored win and their
    // restore is queued at once.
    windowsSMBManager(const ContextPtr& ctx, std::string storePath, Runner runner = {});
    ~windowsSMBManager();
    windowsSMBManager(const windowsSMBManager&) = delete;
    windowsSMBManager& operator=(const windowsSMBManager&) = delete;

    Error disableSMB(const ContextPtr& ctx, bool async);
    Error DisableSMBAsync(const ContextPtr& ctx) { return disableSMB(ctx, true); }
    Error restoreSMB(const ContextPtr& ctx, bool async);
    Error RestoreSMBAsync(const ContextPtr& ctx) { return restoreSMB(ctx, true); }

    bool originalClientState() const { return m_originalClientState; }
    bool originalServerState() const { return m_originalServerState; }

private:
    struct States {
        bool client = false;
        bool server = false;
    };
    Result<States> checkState(const ContextPtr& ctx);
    Error setState(const ContextPtr& ctx, bool client, bool server);
    void smbStateManager(const ContextPtr& ctx);
    Error queue(smbState state, const ContextPtr& ctx, bool async, const char* fullText);
    void rememberOriginals();
    void forgetOriginals();

    bool m_originalClientState = false;
    bool m_originalServerState = false;
    std::string m_storePath;
    Runner m_run;
    broker::BoundedQueue<smbStateChange> m_stateUpdate{queueCapacity};
    ContextPtr m_ctx;
    CancelFunc m_cancel;
    std::thread m_task;
};

} // namespace kyv::agent::sase
