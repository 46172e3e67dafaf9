// Where the picture goes, so that drawing it never costs a file: the
// picture's policy over the replacement of a file (replace_file.h).
//
// An existing FIFO or character device named as the picture (itself, not
// through a link) is written as the stream it is, as it goes. Anything else
// is replaced whole and only once the picture is complete, the way padgen
// replaces pad.txt. A symbolic link is replaced itself, its target never
// written.
//
// What is there already is checked before anything is read: a directory, a
// block device or a socket is refused, and so, unless `force`, is a
// symbolic link or a non-empty regular file that is not a picture vuxmap
// drew. A file that came at the name meanwhile is judged the same way at
// the end, where a stream can no longer be written into.
//
// The signals that end the run act as the caller left them while the map
// is read, which may go on for ever: where this run's file has a hidden
// name they remove it first (an unnamed file goes with the process). At the
// last steps they are held back; one that came before the new picture is
// in place ends the run with the old one kept, and one that comes after
// cannot end the run any more.
#pragma once

#include <string>
#include <string_view>

#include "replace_file.h"

using PictureFile = Replacement;

// How every picture begins: what tells a picture vuxmap drew, which may be
// replaced without --force, from any other file.
inline constexpr std::string_view plot_head_start =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
inline constexpr std::string_view plot_title_line =
    "<title>vuxmap: entropy and chi-square verdict by offset</title>\n";

// Checks what is at `path` and opens the stream or the new file. Returns
// true, or false with `why` filled and nothing made.
bool picture_open(PictureFile& file, const char* path, bool force, std::string& why);
// Closes the stream, or puts the complete new file in the place of the old
// one. Returns true; or false with `why` filled and nothing of this run left.
bool picture_commit(PictureFile& file, std::string& why);
// After a failure: removes this run's file; an older picture stays as it was.
void picture_abandon(PictureFile& file);
