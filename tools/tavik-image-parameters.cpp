// Options that stand for an op's parameters take their defaults and the defaults their help shows
// from the parameters themselves, so that the tool cannot drift from the op it runs.
#include "tavik-image-common.h"

#include "Tavik/GeometricTypedData.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

using namespace Imath;
using namespace Tavik;

namespace TavikImageTool
{

namespace
{

// Commas without spaces, the form in which the options take their lists. The separator depends on
// `text` being non-empty, so the parts must not be empty; the callers pass the texts of numbers.
std::string joined( std::initializer_list<std::string> parts )
{
    std::string text;
    for ( const std::string &part : parts )
    {
        text += ( text.empty() ? "" : "," ) + part;
    }
    return text;
}

} // namespace

// Tries the presets, then the known data types in turn. An absent default or a type not listed
// gives an empty string, which withDefault takes to mean that there is nothing to show. A new
// parameter type needs its own branch here to appear in the help.
std::string defaultText( const Parameter *parameter )
{
    const Object *value = parameter->defaultValue();
    // A preset's name says more than its number.
    for ( const Parameter::Preset &preset : parameter->getPresets() )
    {
        // Compares by value, not by pointer. The tests for null come first because both sides are
        // dereferenced.
        if ( value && preset.second && preset.second->isEqualTo( value ) )
        {
            return preset.first;
        }
    }
    if ( const FloatData *f = runTimeCast<const FloatData>( value ) )
    {
        return floatText( f->readable() );
    }
    if ( const DoubleData *d = runTimeCast<const DoubleData>( value ) )
    {
        return floatText( float( d->readable() ) );
    }
    if ( const IntData *i = runTimeCast<const IntData>( value ) )
    {
        return std::to_string( i->readable() );
    }
    if ( const StringData *s = runTimeCast<const StringData>( value ) )
    {
        return s->readable();
    }
    if ( const V2iData *v = runTimeCast<const V2iData>( value ) )
    {
        return joined( { std::to_string( v->readable().x ), std::to_string( v->readable().y ) } );
    }
    if ( const Color3fData *c = runTimeCast<const Color3fData>( value ) )
    {
        const Color3f &rgb = c->readable();
        return joined( { floatText( rgb.x ), floatText( rgb.y ), floatText( rgb.z ) } );
    }
    if ( const Box2fData *b = runTimeCast<const Box2fData>( value ) )
    {
        const Box2f &box = b->readable();
        // min before max, the order in which runHdrMerge reads W0 to W3, so the default shown can
        // be typed back as the option.
        return joined( { floatText( box.min.x ), floatText( box.min.y ), floatText( box.max.x ),
                         floatText( box.max.y ) } );
    }
    if ( const StringVectorData *names = runTimeCast<const StringVectorData>( value ) )
    {
        std::string text;
        for ( const std::string &name : names->readable() )
        {
            text += ( text.empty() ? "" : "," ) + name;
        }
        return text;
    }
    return {};
}

// With a default text of 0, "The lowest value" becomes "The lowest value (default 0)"; without one
// the help is returned unchanged.
std::string withDefault( const std::string &help, const Parameter *parameter )
{
    const std::string text = defaultText( parameter );
    return text.empty() ? help : help + " (default " + text + ")";
}

} // namespace TavikImageTool
