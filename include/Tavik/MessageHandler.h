// Messages: soft problems and information are reported through msg() to the current handler, which
// hosts may replace. The default handler writes one line per message to standard error.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/RefCounted.h"

#include <mutex>
#include <string>
#include <vector>

namespace Tavik
{

namespace Msg
{
enum Level
{
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
    Invalid = 4
};
// "ERROR", "WARNING", "INFO", "DEBUG" or "INVALID".
TAVIK_API const char *levelAsString( Level level );
} // namespace Msg

class TAVIK_API MessageHandler : public RefCounted
{
public:
    // Called from any thread; an implementation must be safe for concurrent calls.
    virtual void handle( Msg::Level level, const std::string &context, const std::string &message ) = 0;

    // The handler that msg() uses now; never null.
    static boost::intrusive_ptr<MessageHandler> currentHandler();
    // Installs `handler` (null reinstates the default) and returns the previous one.
    static boost::intrusive_ptr<MessageHandler>
    setCurrentHandler( boost::intrusive_ptr<MessageHandler> handler );

    // Installs a handler for the lifetime of the scope, then restores the previous one.
    class Scope
    {
    public:
        explicit Scope( boost::intrusive_ptr<MessageHandler> handler );
        ~Scope();
        Scope( const Scope & ) = delete;
        Scope &operator=( const Scope & ) = delete;

    private:
        boost::intrusive_ptr<MessageHandler> m_previous;
    };

protected:
    ~MessageHandler() override;
};

TAVIK_DECLARE_PTR( MessageHandler )

// Writes "LEVEL : context : message" lines to standard error.
class TAVIK_API StandardErrorMessageHandler : public MessageHandler
{
public:
    void handle( Msg::Level level, const std::string &context, const std::string &message ) override;
};

// Keeps every message, for tests and for hosts that show messages later.
class TAVIK_API CapturingMessageHandler : public MessageHandler
{
public:
    struct Message
    {
        Msg::Level level;
        std::string context;
        std::string message;
    };

    void handle( Msg::Level level, const std::string &context, const std::string &message ) override;
    // A copy of what was captured so far, in arrival order.
    std::vector<Message> messages() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
};

TAVIK_DECLARE_PTR( CapturingMessageHandler )

TAVIK_API void msg( Msg::Level level, const std::string &context, const std::string &message );

} // namespace Tavik
