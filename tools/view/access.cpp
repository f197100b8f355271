// Who may use the page: see access.h.
#include "access.h"
#include "tavik-image-common.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TavikImageTool
{
namespace View
{

std::string makeToken()
{
    unsigned char bytes[32];
    size_t got = 0;
    while ( got < sizeof( bytes ) )
    {
        const ssize_t n = getrandom( bytes + got, sizeof( bytes ) - got, 0 );
        if ( n < 0 )
        {
            if ( errno == EINTR )
            {
                continue;
            }
            throw Error( std::string( "could not make an access token: " ) + std::strerror( errno ) );
        }
        got += size_t( n );
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for ( unsigned char b : bytes )
    {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// The token of the viewer that last used `file`, when the file is this user's alone and holds one;
// otherwise a new token, kept there for the next viewer. A page left open across a restart then
// reconnects by itself: its cookie still holds.
std::string lastingToken( const std::filesystem::path &file )
{
    struct stat status;
    if ( lstat( file.c_str(), &status ) == 0 && S_ISREG( status.st_mode ) && status.st_uid == geteuid() &&
         ( status.st_mode & 077 ) == 0 && status.st_size == 64 )
    {
        std::ifstream in( file );
        std::string token;
        in >> token;
        if ( token.size() == 64 && token.find_first_not_of( "0123456789abcdef" ) == std::string::npos )
        {
            return token;
        }
    }
    const std::string token = makeToken();
    std::error_code ignored;
    std::filesystem::create_directories( file.parent_path(), ignored );
    const std::string temporary = file.string() + "." + std::to_string( getpid() );
    const int fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
    if ( fd < 0 || ::write( fd, token.data(), token.size() ) != ssize_t( token.size() ) ||
         ::close( fd ) != 0 || std::rename( temporary.c_str(), file.c_str() ) != 0 )
    {
        // Not kept: this viewer still works, and a restarted one makes another token.
        ::unlink( temporary.c_str() );
    }
    return token;
}

// Compares in time independent of where the texts first differ.
bool sameSecret( const std::string &a, const std::string &b )
{
    if ( a.size() != b.size() )
    {
        return false;
    }
    unsigned char difference = 0;
    for ( size_t i = 0; i < a.size(); ++i )
    {
        difference |= static_cast<unsigned char>( a[i] ^ b[i] );
    }
    return difference == 0;
}

std::string cookieValue( const std::string &header, const std::string &name )
{
    size_t position = 0;
    while ( position < header.size() )
    {
        size_t end = header.find( ';', position );
        if ( end == std::string::npos )
        {
            end = header.size();
        }
        std::string part = header.substr( position, end - position );
        const size_t first = part.find_first_not_of( ' ' );
        part = first == std::string::npos ? std::string() : part.substr( first );
        if ( part.compare( 0, name.size() + 1, name + "=" ) == 0 )
        {
            return part.substr( name.size() + 1 );
        }
        position = end + 1;
    }
    return {};
}

std::string queryValue( const std::string &target, const std::string &name )
{
    const size_t question = target.find( '?' );
    if ( question == std::string::npos )
    {
        return {};
    }
    for ( const std::string &pair : splitList( target.substr( question + 1 ), '&' ) )
    {
        if ( pair.compare( 0, name.size() + 1, name + "=" ) == 0 )
        {
            return pair.substr( name.size() + 1 );
        }
    }
    return {};
}

// The host that a Host header names, in lower case (host names are case-insensitive), without its
// port: a name or IPv4 address of letters, digits, dots and dashes, or an IPv6 address in brackets,
// then nothing or ":" and a port's digits. Empty for anything else, so that text after the host (as in
// "127.0.0.1:80@evil.com") never passes for it.
std::string hostName( const std::string &hostHeader )
{
    size_t end = 0;
    if ( !hostHeader.empty() && hostHeader[0] == '[' )
    {
        end = hostHeader.find( ']' );
        if ( end == std::string::npos || end == 1 )
        {
            return {};
        }
        for ( size_t i = 1; i < end; ++i )
        {
            if ( !std::isxdigit( static_cast<unsigned char>( hostHeader[i] ) ) && hostHeader[i] != ':' &&
                 hostHeader[i] != '.' )
            {
                return {};
            }
        }
        ++end;
    }
    else
    {
        while ( end < hostHeader.size() && ( std::isalnum( static_cast<unsigned char>( hostHeader[end] ) ) ||
                                             hostHeader[end] == '.' || hostHeader[end] == '-' ) )
        {
            ++end;
        }
    }
    if ( end == 0 )
    {
        return {};
    }
    if ( end < hostHeader.size() )
    {
        const std::string port = hostHeader.substr( end + 1 );
        if ( hostHeader[end] != ':' || port.empty() || port.size() > 5 ||
             port.find_first_not_of( "0123456789" ) != std::string::npos )
        {
            return {};
        }
    }
    std::string host = hostHeader.substr( 0, end );
    for ( char &c : host )
    {
        c = char( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    return host;
}

} // namespace View
} // namespace TavikImageTool
