/*
 * Routes each message to a process-wide current handler, falling back on a stderr printer when
 * none is set. A mutex guards the slot that holds the handler, and senders fetch the pointer under
 * that lock but call the handler after releasing it. A scope object swaps a handler in and puts
 * the previous one back when destroyed, so nested scopes must end in reverse order.
 */
#include "Tavik/MessageHandler.h"

#include <cstdio>
#include <mutex>

namespace Tavik
{

const char *Msg::levelAsString( Level level )
{
    switch ( level )
    {
    case Error:
        return "ERROR";
    case Warning:
        return "WARNING";
    case Info:
        return "INFO";
    case Debug:
        return "DEBUG";
    default:
        return "INVALID";
    }
}

namespace
{

struct HandlerSlot
{
    std::mutex mutex;
    MessageHandlerPtr handler;
    MessageHandlerPtr defaultHandler = new StandardErrorMessageHandler;
};

HandlerSlot &slot()
{
    // Never destroyed: messages may be sent from static destructors of other libraries.
    static HandlerSlot *s = new HandlerSlot;
    return *s;
}

} // namespace

MessageHandler::~MessageHandler() = default;

MessageHandlerPtr MessageHandler::currentHandler()
{
    HandlerSlot &s = slot();
    std::lock_guard<std::mutex> lock( s.mutex );
    return s.handler ? s.handler : s.defaultHandler;
}

MessageHandlerPtr MessageHandler::setCurrentHandler( MessageHandlerPtr handler )
{
    HandlerSlot &s = slot();
    std::lock_guard<std::mutex> lock( s.mutex );
    MessageHandlerPtr previous = s.handler ? s.handler : s.defaultHandler;
    // Null is accepted and brings the default handler back into use.
    s.handler = handler;
    return previous;
}

MessageHandler::Scope::Scope( MessageHandlerPtr handler ) : m_previous( setCurrentHandler( handler ) ) {}

MessageHandler::Scope::~Scope()
{
    setCurrentHandler( m_previous );
}

void StandardErrorMessageHandler::handle( Msg::Level level, const std::string &context,
                                          const std::string &message )
{
    // One fprintf per message keeps lines from different threads whole.
    std::fprintf( stderr, "%s : %s : %s\n", Msg::levelAsString( level ), context.c_str(), message.c_str() );
}

void CapturingMessageHandler::handle( Msg::Level level, const std::string &context,
                                      const std::string &message )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    m_messages.push_back( { level, context, message } );
}

std::vector<CapturingMessageHandler::Message> CapturingMessageHandler::messages() const
{
    std::lock_guard<std::mutex> lock( m_mutex );
    // The copy is made while the lock is held, so later messages do not alter the caller's list.
    return m_messages;
}

void CapturingMessageHandler::clear()
{
    std::lock_guard<std::mutex> lock( m_mutex );
    m_messages.clear();
}

void msg( Msg::Level level, const std::string &context, const std::string &message )
{
    // The slot's mutex is free again by now, so a handler may itself send a message or switch
    // handlers.
    MessageHandler::currentHandler()->handle( level, context, message );
}

} // namespace Tavik
