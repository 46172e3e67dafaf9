// Where the picture goes, so that drawing it never costs a file.
//
// An existing FIFO or character device named as the picture (itself, not
// through a link) is written as the stream it is, as it goes. Anything else
// is replaced whole and only once the picture is complete, the way padgen
// replaces pad.txt: the picture is drawn into an unnamed file (O_TMPFILE) in
// the picture's directory, or under a hidden name where the file system has
// no unnamed files, and it then takes the place of the old one in one step,
// exchanged with it (RENAME_EXCHANGE) and the old one removed. A symbolic
// link is replaced itself, its target never written.
//
// What is there already is checked before anything is read: a directory, a
// block device or a socket is refused, and so, unless `force`, is a
// symbolic link or a non-empty regular file that is not a picture vuxmap
// drew. At the end the old file must be the one checked, or it stays.
//
// While this run's file has a name, the signals that end the run remove it
// first and then end the run as they would have (a signal that the caller
// ignores changes nothing). An unnamed file needs no such care: it goes with
// the process. At the last steps those signals are held back; one that came
// before the new picture is in place ends the run with the old one kept, and
// one that comes after cannot end the run any more.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

#include "ending_signals.h"
#include "output.h"
#include "replace_file.h"

struct PictureFile {
    int dir = -1;          // the picture's directory (O_PATH)
    std::string base;      // the picture's name in it
    int fd = -1;           // where the picture is written
    bool stream = false;   // an existing FIFO or character device, written as it is
    bool unnamed = false;  // an O_TMPFILE, with no name until the end
    std::string hidden;    // this run's file's hidden name, while it has one
    bool force = false;    // --force: any regular file or link may be replaced
    bool replaces = false; // a file was at the name when it was checked
    dev_t old_device = 0;  // which one
    ino_t old_inode = 0;
    bool holding = false;  // the ending signals are held back
    sigset_t saved_mask{};
    sigset_t held{};
    CaughtSignals caught{};  // the actions the signals had while a hidden name is caught
};

// The hidden name is "." and the picture's name, cut short where it must
// be, then "." and six characters (hidden_name_for, in replace_file.h).

// Checks what is at `path` and opens the stream or the new file. Returns
// true, or false with `why` filled and nothing made.
bool picture_open(PictureFile& file, const char* path, bool force, std::string& why);
// Closes the stream, or puts the complete new file in the place of the old
// one. Returns true; or false with `why` filled and nothing of this run left.
bool picture_commit(PictureFile& file, std::string& why);
// After a failure: removes this run's file; an older picture stays as it was.
void picture_abandon(PictureFile& file);
