#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

// The back end's host names. The server-name job replaces them together;
// the uploads, the enrolment and the notification thread read them.
class BackendHosts {
public:
    struct Names {
        std::string apiServer;
        std::string wsServer;
        std::string downloadServer;
        std::string fleetServer;
        std::string authServer;
        std::string thrustServer;
    };

    Names get() const
    {
        std::shared_lock lock(m_lock);
        return m_names;
    }
    void set(Names names)
    {
        std::unique_lock lock(m_lock);
        m_names = std::move(names);
    }
    std::string apiServer() const
    {
        std::shared_lock lock(m_lock);
        return m_names.apiServer;
    }
    std::string wsServer() const
    {
        std::shared_lock lock(m_lock);
        return m_names.wsServer;
    }

private:
    mutable std::shared_mutex m_lock;
    Names m_names;
};
