// The installed headers: each umbrella header includes every public header of its folder (but the
// bridge to OpenImageIO, which alone needs OpenImageIO's headers), and no public header includes one
// that is not installed.
#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace
{

const std::filesystem::path g_include = std::filesystem::path( TAVIK_SOURCE_DIR ) / "include";

// The quoted includes of a header, as written ("Tavik/Data.h").
std::set<std::string> quotedIncludes( const std::filesystem::path &header )
{
    std::ifstream in( header );
    EXPECT_TRUE( in ) << header;
    std::set<std::string> result;
    std::string line;
    while ( std::getline( in, line ) )
    {
        const size_t hash = line.find_first_not_of( " \t" );
        if ( hash == std::string::npos || line.compare( hash, 8, "#include" ) )
        {
            continue;
        }
        const size_t open = line.find_first_not_of( " \t", hash + 8 );
        if ( open == std::string::npos || line[open] != '"' )
        {
            continue;
        }
        const size_t close = line.find( '"', open + 1 );
        EXPECT_NE( close, std::string::npos ) << header << ": " << line;
        if ( close != std::string::npos )
        {
            result.insert( line.substr( open + 1, close - open - 1 ) );
        }
    }
    return result;
}

// The headers of one folder of include/, as they are included ("Tavik/Data.h").
std::set<std::string> folderHeaders( const std::string &folder )
{
    std::set<std::string> result;
    for ( const auto &entry : std::filesystem::directory_iterator( g_include / folder ) )
    {
        if ( entry.path().extension() == ".h" )
        {
            result.insert( folder + "/" + entry.path().filename().string() );
        }
    }
    return result;
}

} // namespace

TEST( PublicHeadersTest, UmbrellaHeadersIncludeTheirWholeFolder )
{
    struct Case
    {
        std::string folder;
        std::string umbrella;
        // Headers of the folder that the umbrella leaves out on purpose, and headers of other folders
        // that it includes.
        std::set<std::string> leftOut;
        std::set<std::string> fromElsewhere;
    };
    const Case cases[] = {
        { "Tavik", "Tavik/Tavik.h", {}, {} },
        { "TavikImage", "TavikImage/TavikImage.h", { "TavikImage/OpenImageIOAlgo.h" }, { "Tavik/Tavik.h" } },
    };
    for ( const Case &c : cases )
    {
        std::set<std::string> expected = folderHeaders( c.folder );
        ASSERT_GT( expected.size(), 10u ) << c.folder;
        expected.erase( c.umbrella );
        for ( const std::string &header : c.leftOut )
        {
            ASSERT_EQ( expected.erase( header ), 1u ) << header;
        }
        expected.insert( c.fromElsewhere.begin(), c.fromElsewhere.end() );
        EXPECT_EQ( quotedIncludes( g_include / c.umbrella ), expected ) << c.umbrella;
    }
}

TEST( PublicHeadersTest, PublicHeadersIncludeOnlyInstalledHeaders )
{
    for ( const std::string folder : { "Tavik", "TavikImage" } )
    {
        for ( const std::string &header : folderHeaders( folder ) )
        {
            for ( const std::string &included : quotedIncludes( g_include / header ) )
            {
                // VersionNumbers.h is generated into the build tree and installed beside the others.
                const bool installed =
                    std::filesystem::exists( g_include / included ) || included == "Tavik/VersionNumbers.h";
                EXPECT_TRUE( installed ) << header << " includes \"" << included << "\"";
            }
        }
    }
}
