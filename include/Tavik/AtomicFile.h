// Replaces a file so that readers see the old file or the whole new one, never a part, and a crash at
// any moment leaves one of the two in place. The new bytes go into a temporary file beside the target;
// commit() syncs them, renames the temporary over the target and syncs the directory, so that a crash
// right after the rename cannot leave an empty or partial file. Shared by every writer of whole files.
#pragma once

#include "Tavik/Export.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavik
{

class TAVIK_API AtomicFile
{
public:
    // Creates the temporary file beside `target`, exclusively, with the target's permissions when
    // the target is a regular file and those of a new file (0666 less the umask) otherwise. Its name
    // is short (56 bytes at most, whatever the target is called), so it fits wherever the
    // target's name fits. Temporaries that writers of the same target on this host left behind when
    // they died (a kill, a crash) are removed first, so they never accumulate. Throws IOException
    // whose text is the system's reason alone (e.g. "No such file or directory"), for the caller to
    // put in its own words.
    explicit AtomicFile( const std::string &target );
    // Removes the temporary file unless it was committed.
    ~AtomicFile();

    AtomicFile( const AtomicFile & ) = delete;
    AtomicFile &operator=( const AtomicFile & ) = delete;

    const std::string &target() const { return m_target; }
    const std::string &temporaryPath() const { return m_path; }
    // The temporary file, open for reading and writing; -1 after commit().
    int descriptor() const { return m_fd; }

    // Writes all of `size` bytes at `offset` (retrying short writes and interruptions). Throws
    // IOException with the system's reason alone ("No space left on device").
    void write( const void *data, size_t size, uint64_t offset );
    // Writes at the end of what write() has written so far.
    void append( const void *data, size_t size );

    // Syncs the data, closes the file and renames it over the target, then syncs the directory.
    // Throws IOException with the system's reason alone when the sync, the close or the rename
    // fails, leaving the target as it was; a failure to sync the directory after the rename cannot
    // undo it and is not reported.
    void commit();

    // The process id of the writer that made `fileName` (a bare name, without its directory) as the
    // temporary of some target, or -1 when it is not the name of such a temporary; so that a
    // supervisor that killed a writer can remove what it left without knowing how temporaries are named.
    static long temporaryWriter( const std::string &fileName );

private:
    std::string m_target;
    std::string m_path;
    int m_fd;
    uint64_t m_end;
    bool m_committed;
};

} // namespace Tavik
