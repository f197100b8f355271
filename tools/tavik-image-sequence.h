// Frame sequences for every command of tavik-image: a file argument with a frame number field
// ("plate.####.exr", "plate.%04d.exr", "plate.@@@@.exr") runs the command once per frame, each frame
// as a process of its own running this same program with that frame's file names.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace TavikImageTool
{

struct SequenceOptions
{
    // The frame list (--frames); the inputs' frames on disk when empty.
    std::string frames;
    // Frames at once (--jobs); 0 for the core count divided by the threads of each frame.
    int jobs = 0;
    // Skip frames whose outputs exist and are newer than their inputs (--resume).
    bool resume = false;
    // Run the frames whose inputs all exist instead of refusing them all (--skip-missing).
    bool skipMissing = false;
};

// Adds --frames, --jobs, --resume and --skip-missing to the program, before or after its command.
void addSequenceOptions( CLI::App &app, SequenceOptions &options );

// For the command `command` of the parsed program `app`: when a positional argument names a frame
// sequence, runs the command for each frame and returns the exit status; nothing when no argument
// does (the command then runs as usual). Positional arguments named "output" are the outputs, the
// others with a frame number field the inputs; a field that is all of an argument ("#") is no file.
//
// Before any frame runs it throws TavikImageTool::Error for sequence options without a sequence, an
// output without a field beside inputs with one, no frames to run, and input frames that are missing
// (all of them in one line) unless skipMissing is set. Once frames run, each failed frame is one
// line on standard error and the status is the worst of the frames' (0 when all succeeded; 2 when one
// did not run to its end). SIGINT and SIGTERM are passed on to the running frames and end the run
// with status 128 plus the signal.
std::optional<int> runSequence( CLI::App &app, CLI::App &command, const SequenceOptions &options, int argc,
                                char **argv );

} // namespace TavikImageTool
