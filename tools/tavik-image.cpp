// tavik-image: the library's image files, ops and display drivers from the command line.
//
//   tavik-image COMMAND [options]      (tavik-image --help lists the commands)
//
// Every command is built on the library's public API. Failures print one line
// "tavik-image: <message>" on standard error and exit with status 2; the library's messages are
// printed as "tavik-image: <level>: <context>: <text>", information only with --verbose.
#include "tavik-image-common.h"
#include "tavik-image-sequence.h"
#include "view/command.h"

#include "Tavik/MessageHandler.h"
#include "Tavik/Threads.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

using namespace Tavik;

namespace TavikImageTool
{

namespace
{

std::atomic<bool> g_verbose( false );

class ToolMessageHandler : public MessageHandler
{
public:
    void handle( Msg::Level level, const std::string &context, const std::string &message ) override
    {
        if ( level >= Msg::Info && !g_verbose )
        {
            return;
        }
        std::string levelName = Msg::levelAsString( level );
        for ( char &c : levelName )
        {
            c = char( std::tolower( static_cast<unsigned char>( c ) ) );
        }
        std::string line = "tavik-image: " + levelName + ": ";
        if ( !context.empty() )
        {
            line += foldLines( context ) + ": ";
        }
        line += foldLines( message ) + "\n";
        // The display server reports from its own thread; one write per line keeps lines whole.
        std::lock_guard<std::mutex> lock( m_mutex );
        std::fputs( line.c_str(), stderr );
        std::fflush( stderr );
    }

private:
    std::mutex m_mutex;
};

} // namespace

void setVerbose( bool verbose )
{
    g_verbose = verbose;
}

} // namespace TavikImageTool

using namespace TavikImageTool;

int main( int argc, char **argv )
{
    CLI::App app( "Reads, converts, modifies, analyses, serves and shows images with the TavikImage library.",
                  "tavik-image" );
    app.require_subcommand( 1 );
    app.fallthrough();
    bool verbose = false;
    app.add_flag( "-v,--verbose", verbose, "Also print the library's information messages" );
    int threads = 0;
    app.add_option( "--threads", threads,
                    "Threads the library's work may use, 1 to 4096 (default: TAVIK_THREADS, else every core; "
                    "1 does everything on one thread)" )
        ->check( CLI::Range( 1, Tavik::maxThreads ) );

    Commands commands;
    addFileCommands( app, commands );
    addOpCommands( app, commands );
    addSynthesisCommands( app, commands );
    addSamplingCommands( app, commands );
    addDisplayCommands( app, commands );
    addColourCommands( app, commands );
    SequenceOptions sequence;
    addSequenceOptions( app, sequence );
    addViewCommand( app, commands );

    MessageHandler::Scope messages( new ToolMessageHandler );
    try
    {
        std::vector<std::string> arguments = parseArguments( argc, argv );
        app.parse( arguments );
    }
    catch ( const CLI::ParseError &e )
    {
        if ( e.get_exit_code() == 0 )
        {
            // --help and its kin.
            return app.exit( e );
        }
        printError( e.what() );
        return 2;
    }
    setVerbose( verbose );
    if ( threads )
    {
        Tavik::setThreads( threads );
    }

    for ( const Command &command : commands )
    {
        if ( !command.app->parsed() )
        {
            continue;
        }
        try
        {
            if ( command.takesSequences )
            {
                for ( const char *name : { "--frames", "--jobs", "--resume", "--skip-missing" } )
                {
                    if ( app.get_option( name )->count() > 0 )
                    {
                        throw Error( std::string( name ) + " is for commands run once per frame; " +
                                     command.app->get_name() + " takes the frames on disk itself" );
                    }
                }
            }
            else if ( const std::optional<int> status =
                          runSequence( app, *command.app, sequence, argc, argv ) )
            {
                return *status;
            }
            return command.run();
        }
        catch ( const std::exception &e )
        {
            printError( e.what() );
            return 2;
        }
    }
    printError( "no command given (see tavik-image --help)" );
    return 2;
}
