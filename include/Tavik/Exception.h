// The exceptions of the framework. Each carries its full text; the forms tell a caller's mistake
// (InvalidArgumentException) and a failure of storage or files (IOException) from other failures.
#pragma once

#include "Tavik/Export.h"

#include <exception>
#include <string>

namespace Tavik
{

class TAVIK_API Exception : public std::exception
{
public:
    explicit Exception( const std::string &message ) : m_message( message ) {}
    explicit Exception( const char *message ) : m_message( message ) {}
    ~Exception() override;

    const char *what() const noexcept override { return m_message.c_str(); }
    // The class name, "Exception", "InvalidArgumentException" or "IOException".
    virtual const char *type() const noexcept { return "Exception"; }

    Exception &append( const std::string &s )
    {
        m_message += s;
        return *this;
    }
    Exception &prepend( const std::string &s )
    {
        m_message = s + m_message;
        return *this;
    }

private:
    std::string m_message;
};

class TAVIK_API InvalidArgumentException : public Exception
{
public:
    using Exception::Exception;
    ~InvalidArgumentException() override;
    const char *type() const noexcept override { return "InvalidArgumentException"; }
};

class TAVIK_API IOException : public Exception
{
public:
    using Exception::Exception;
    ~IOException() override;
    const char *type() const noexcept override { return "IOException"; }
};

} // namespace Tavik
