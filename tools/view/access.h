// Who may use the page: the access token (made at start, kept for the next viewer), the cookie it
// moves into, and the checks of the Host header. The whole security model is told at the top of
// command.cpp.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace TavikImageTool
{
namespace View
{

// A new access token: 32 random bytes in hex.
std::string makeToken();

// The token of the viewer that last used `file`, when the file is this user's alone and holds one;
// otherwise a new token, kept there for the next viewer. A page left open across a restart then
// reconnects by itself: its cookie still holds.
std::string lastingToken( const std::filesystem::path &file );

// Compares in time independent of where the texts first differ.
bool sameSecret( const std::string &a, const std::string &b );

class FileShelf;

struct Access
{
    std::string token;
    // Host names (without port) that the Host header may give; empty to take any.
    std::set<std::string> hosts;
    // What the page may open: the listed files of the viewer's directories, and files it uploads.
    FileShelf *files = nullptr;
};

std::string cookieValue( const std::string &header, const std::string &name );

std::string queryValue( const std::string &target, const std::string &name );

// The host that a Host header names, in lower case (host names are case-insensitive), without its
// port: a name or IPv4 address of letters, digits, dots and dashes, or an IPv6 address in brackets,
// then nothing or ":" and a port's digits. Empty for anything else, so that text after the host (as in
// "127.0.0.1:80@evil.com") never passes for it.
std::string hostName( const std::string &hostHeader );

const char *const g_cookieName = "tavik_view_token";

} // namespace View
} // namespace TavikImageTool
