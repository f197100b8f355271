// The viewer's files: those named on the command line, the image files of its directory arguments
// that the page lists and opens, and files dropped on the page.
#pragma once

#include "hub.h"
#include "net.h"

#include "TavikImage/FrameSequence.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TavikImageTool
{
namespace View
{

// Reads every part of the file at `path` into the hub, named after `name`, with the reader's own
// checks of damaged files and no more values than the viewer keeps; the ids of the images made.
std::vector<uint32_t> addFileImages( Hub &hub, const std::string &path, const std::string &name );

// `text` as valid UTF-8 (bytes that are not become U+FFFD) of at most `maxBytes` bytes, cut at the
// start of a character.
std::string validText( const std::string &text, size_t maxBytes );

// %XX escapes of a query value decoded; anything else as it is.
std::string percentDecoded( const std::string &text );

// A dropped file's name as the name of its entry: its last component only (a name is never a path
// here), without control characters, valid UTF-8 and short.
std::string uploadName( const std::string &given );

// Every part of a file, each an image of its own: "plate.exr" for a file of one part, "plate.exr part 1:
// name" (the part's name, when it has one) for the parts of a multi-part file.
std::vector<ViewImage> fileImages( const std::string &fileName );

// The frames of a sequence on disk, read up front, each an image of its own that the page shows as one
// entry with a frame slider. All of them must fit within the viewer's limits, so that none is dropped
// to make room for another.
void addSequence( Hub &hub, const TavikImage::FramePattern &pattern, uint32_t sequenceId );

// The files of the viewer's directory arguments, which the page may open by their place in the list
// or their exact name, and the files the page uploads. Files are read off the network thread, one at
// a time. No name from the page is ever joined to a path: a listed file is opened by the path this
// process found, an uploaded one from a private file this process made.
class FileShelf
{
public:
    // The answer to the page: an HTTP status, the body and whether it is JSON (else text). Called on
    // the reading thread.
    typedef std::function<void( http::status, const std::string &, bool )> Done;

    explicit FileShelf( Hub &hub ) : m_hub( hub ) {}
    ~FileShelf() { finish(); }

    // Lists the image files of `directory` (not those of its subdirectories) that the reader takes, by
    // name.
    void addDirectory( const std::string &directory );

    // {"directories": [...], "files": [{"index", "name", "directory"}], "uploadLimit": bytes}.
    std::string listJson() const;

    // What one upload may hold, and all that arrive at once together: the pixels the viewer keeps
    // (--max-image-memory), and no more than the largest image it takes.
    uint64_t maxUploadBytes() const;

    // Holds `bytes` of the uploads' budget until the result is let go; null when the uploads arriving
    // already hold too much of it.
    std::shared_ptr<void> claimUpload( uint64_t bytes );

    // Opens the listed file that `index` (its place in the list, as digits) or else `name` (its exact
    // name) gives.
    void openListed( const std::string &index, const std::string &name, Done done );

    // Reads the bytes of an uploaded file through a private file: in a folder of its own that only this
    // user may enter (mkdtemp), made with mkstemps and removed once read.
    void openUpload( const std::string &name, std::shared_ptr<std::string> bytes, std::shared_ptr<void> claim,
                     Done done );

    // Waits for the reads still running; none starts afterwards.
    void finish() { m_work.join(); }

private:
    static const size_t g_maxListed = 10000;

    struct Listed
    {
        std::string name;
        std::string directory;
        std::string path;
    };

    static std::string idsJson( const std::vector<uint32_t> &ids );

    // The ids of the images read, or none and `error` set to why not.
    std::vector<uint32_t> addUpload( const std::string &name, const std::string &bytes, std::string &error );

    Hub &m_hub;
    std::vector<std::string> m_directories;
    std::vector<Listed> m_listed;
    std::mutex m_mutex;
    uint64_t m_uploading = 0;
    // One thread: files are read one after the other, as the page asks for them.
    net::thread_pool m_work{ 1 };
};

} // namespace View
} // namespace TavikImageTool
