#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/components/subsystem/Subsystemer.h"

namespace agent_bus_test {

using namespace kyv::agent;
using namespace std::chrono_literals;

// Shared record of what the components did, in order.
struct Journal {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mu);
        return events;
    }
};

// A component that ends when its context does, unless told to hang.
class FakeComponent : public subsystem::Subsystemer {
public:
    FakeComponent(std::string name, Journal& journal, bool hang = false, Error startError = {})
        : name_(std::move(name)), journal_(journal), hang_(hang), startError_(std::move(startError))
    {
    }
    ~FakeComponent() override { join(); }

    std::string Name() const override { return name_; }
    Error Start(const ContextPtr& ctx) override
    {
        ctx_ = ctx;
        if (startError_) return startError_;
        journal_.add("start " + name_);
        thread_ = std::thread([this] {
            while (!ctx_->waitFor(5ms))
                if (stopped_->fired()) return;
            journal_.add("stop " + name_);
            if (!hang_) stopped_->fire();
        });
        return {};
    }
    broker::OneShotPtr Stopped() const override { return stopped_; }

    // Ends by itself, as a component whose work failed.
    void endOnItsOwn() { stopped_->fire(); }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }
    ContextPtr context() const { return ctx_; }

private:
    std::string name_;
    Journal& journal_;
    bool hang_;
    Error startError_;
    ContextPtr ctx_;
    broker::OneShotPtr stopped_ = std::make_shared<broker::OneShot>();
    std::thread thread_;
};

// The components of one test; their threads end with it.
class FakeComponents {
public:
    Journal journal;
    std::vector<std::shared_ptr<FakeComponent>> fakes;

    // (name, hangs on stop) in start order.
    std::vector<subsystem::SubsystemerPtr> make(std::initializer_list<std::pair<const char*, bool>> specs)
    {
        std::vector<subsystem::SubsystemerPtr> list;
        for (auto [name, hang] : specs) {
            fakes.push_back(std::make_shared<FakeComponent>(name, journal, hang));
            list.push_back(fakes.back());
        }
        return list;
    }
    std::shared_ptr<FakeComponent> add(std::shared_ptr<FakeComponent> fake)
    {
        fakes.push_back(fake);
        return fake;
    }
    // The manager's watchers may hold the fakes longer than the journal
    // lives: their threads end here.
    ~FakeComponents()
    {
        for (auto& f : fakes) {
            f->endOnItsOwn();
            f->join();
        }
    }
};

} // namespace agent_bus_test
