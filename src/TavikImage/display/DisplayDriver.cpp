/*
 * Holds what drivers have in common, the windows and channel names, and the process-wide tables
 * that turn a type name into a driver. registerType fills the tables, create looks up the creator
 * and calls it, and the parameter queries report declarations only for names that also have a
 * creator. The tables are made on first use, so that static objects in other sources can register
 * types before main in whatever order they are initialised.
 */
#include "TavikImage/DisplayDriver.h"

#include "Tavik/Exception.h"
#include "Tavik/QuotedText.h"

#include <boost/format.hpp>

using namespace TavikImage;

namespace
{
Tavik::RunTimeTypedDescription<DisplayDriver> g_typeDescription;
} // namespace

// The parameters are not kept: a derived driver that needs them must read them in its own
// constructor, as ClientDisplayDriver does.
DisplayDriver::DisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                              const std::vector<std::string> &channelNames, Tavik::ConstCompoundDataPtr )
    : m_displayWindow( displayWindow ), m_dataWindow( dataWindow ), m_channelNames( channelNames )
{
}

DisplayDriver::~DisplayDriver() = default;

// Does nothing by default, so a driver overrides it only if it has something to do.
void DisplayDriver::imageAbandoned( bool ) {}

Imath::Box2i DisplayDriver::displayWindow() const
{
    return m_displayWindow;
}

Imath::Box2i DisplayDriver::dataWindow() const
{
    return m_dataWindow;
}

const std::vector<std::string> &DisplayDriver::channelNames() const
{
    return m_channelNames;
}

namespace
{

// Beside the registry of creators, and made on first use like it.
std::map<std::string, DisplayDriver::CreationParameters> &declaredParameters()
{
    static std::map<std::string, DisplayDriver::CreationParameters> parameters;
    return parameters;
}

} // namespace

// Registering a name again replaces its creator.
void DisplayDriver::registerType( const std::string &typeName, CreatorFn creator )
{
    typeNamesToCreators()[typeName] = std::move( creator );
}

void DisplayDriver::registerType( const std::string &typeName, CreatorFn creator,
                                  const CreationParameters &parameters )
{
    typeNamesToCreators()[typeName] = std::move( creator );
    declaredParameters()[typeName] = parameters;
}

const DisplayDriver::CreationParameters &DisplayDriver::creationParameters( const std::string &typeName )
{
    // Static because a reference to it is returned: an unknown name gives an empty list that stays
    // valid, not an error.
    static const CreationParameters none;
    const auto &declared = declaredParameters();
    const auto it = declared.find( typeName );
    return it == declared.end() || !typeNamesToCreators().count( typeName ) ? none : it->second;
}

std::set<std::string> DisplayDriver::trustedOnlyParameters()
{
    // A set, so that a name declared by two types appears once.
    std::set<std::string> names;
    for ( const auto &entry : declaredParameters() )
    {
        if ( !typeNamesToCreators().count( entry.first ) )
        {
            continue;
        }
        for ( const CreationParameter &parameter : entry.second )
        {
            if ( parameter.trustedOnly() )
            {
                names.insert( parameter.name );
            }
        }
    }
    return names;
}

DisplayDriverPtr DisplayDriver::create( const std::string &typeName, const Imath::Box2i &displayWindow,
                                        const Imath::Box2i &dataWindow,
                                        const std::vector<std::string> &channelNames,
                                        Tavik::ConstCompoundDataPtr parameters )
{
    const auto &creators = typeNamesToCreators();
    auto it = creators.find( typeName );
    if ( it == creators.end() )
    {
        throw Tavik::Exception(
            ( boost::format( "Display driver %s not registered" ) % Tavik::quotedText( typeName ) ).str() );
    }
    // The creator receives the arguments unchanged, and what it throws passes on to the caller.
    return it->second( displayWindow, dataWindow, channelNames, parameters );
}

std::map<std::string, DisplayDriver::CreatorFn> &DisplayDriver::typeNamesToCreators()
{
    static std::map<std::string, CreatorFn> creators;
    return creators;
}
