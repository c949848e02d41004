/*
 * Sends and receives ICMPv4 datagrams through one raw platform socket, hidden behind the
 * PacketConn interface. NetListener opens the socket and hands it to a RawConn, which owns it
 * until Close or destruction. A read deadline stays in force for later reads until it is replaced.
 */
#include "agent/net/nettools/IcmpListener.h"

#include "platform/sockets/IcmpSocket.h"

namespace kyv::agent::nettools {
namespace {

class RawConn : public PacketConn {
public:
    explicit RawConn(std::unique_ptr<platform::IcmpSocket> socket) : socket_(std::move(socket)) { }

    Error WriteTo(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& address) override
    {
        std::string error;
        // After Close() the socket is null and sendTo is not called, so the message ends at the
        // colon with no detail.
        if (!socket_ || !socket_->sendTo(message, address, error)) return Error::make("write ip4:icmp: " + error);
        return {};
    }

    void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

    Error ReadFrom(std::vector<std::uint8_t>& buffer, std::size_t& length, std::string& source) override
    {
        if (!socket_) return Error::make("read ip4:icmp: use of closed network connection");
        std::string error;
        switch (socket_->receive(buffer, length, source, deadline_, error)) {
        case platform::IcmpSocket::Read::Datagram:
            return {};
        case platform::IcmpSocket::Read::Timeout:
            // Gives the shared error, so that the caller's err.is() test can tell an expired wait
            // from a failed read.
            return deadlineExceeded();
        case platform::IcmpSocket::Read::Failed:
            break;
        }
        return Error::make("read ip4:icmp: " + error);
    }

    void Close() override { socket_.reset(); }

private:
    std::unique_ptr<platform::IcmpSocket> socket_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

} // namespace

const Error& PacketConn::deadlineExceeded()
{
    // One object for the life of the program, so the returned reference stays valid.
    static const Error error = Error::make("i/o timeout");
    return error;
}

Result<std::unique_ptr<PacketConn>> NetListener::ListenPacket(const std::string&, const std::string&)
{
    std::string error;
    auto socket = platform::IcmpSocket::open(error);
    if (!socket) return {nullptr, Error::make("listen ip4:icmp 0.0.0.0: " + error)};
    return {std::make_unique<RawConn>(std::move(socket)), {}};
}

} // namespace kyv::agent::nettools
