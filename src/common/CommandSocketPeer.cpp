/*
 * Decides whether a process may use the command socket, by its administrator flag or else by the
 * path of its image.
 */
#include "common/CommandSocketPeer.h"

#include "common/ProductPaths.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace CommandSocket {

bool isTrustedPeer(const kyv::platform::PeerProcess& peer)
{
    if (peer.administrator)
        return true;
    // The closing backslash keeps out a sibling folder whose name merely begins with the program
    // folder's name.
    const std::string folder = std::string(ProductPaths::kProgramFolder) + "\\";
    const auto sameLetter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    return peer.image.size() > folder.size() && std::equal(folder.begin(), folder.end(), peer.image.begin(), sameLetter);
}

} // namespace CommandSocket
