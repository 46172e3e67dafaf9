// The single steps of putting a new file in the place of an old one, which
// the transaction in replace_file.h strings together: the new file made
// beside the old one, unnamed (O_TMPFILE) where the file system has unnamed
// files and under a hidden name where it has not, linked where there is no
// old file, and exchanged with the old one (renameat2 with RENAME_EXCHANGE),
// which is then removed or, when the caller finds a reason, put back. Every
// step names files relative to a directory `dir`: a descriptor, or AT_FDCWD
// for the current directory.
#pragma once

#include <string>
#include <sys/stat.h>

// The longest hidden name that fits in a directory entry of `name_max`
// bytes: "." and `base`, cut short where it must be, then "." and six
// characters from `salt`.
std::string hidden_name_for(const std::string& base, long name_max, unsigned long salt);

// Opens an existing FIFO or character device `name` for writing as it is:
// no O_CREAT, no O_TRUNC, no link followed. Returns the descriptor and in
// `now` what it opened (all zero, which is no stream and no file, if that
// cannot be known), or -1 with errno set.
int open_as_stream(int dir, const char* name, struct stat& now);

// Opens an unnamed file in `dir` for writing (O_TMPFILE, with the umask
// applied to 0666 as for any new file). Returns the descriptor, or -1 with
// errno set; no_unnamed_files(errno) tells a file system or kernel that has
// none from a real failure.
int open_unnamed(int dir);
bool no_unnamed_files(int error);

// Makes a new file for writing under the first free hidden name for `base`,
// only if no file of that name exists (so never through a link), where
// the directory lets a name be removed again. Returns 0 with `fd` and
// `name`, or an errno: EPERM in an append-only directory, EEXIST when no
// free name was found.
int create_hidden(int dir, const std::string& base, std::string& name, int& fd);

// Links the unnamed file `fd` (opened with O_TMPFILE) as `name` in `dir`:
// through /proc, which needs no privilege, or else by the descriptor itself.
// Returns 0, EEXIST when the name is taken, or another errno.
int link_unnamed(int fd, int dir, const char* name);

// Links the complete unnamed file `fd` as `name`, where no file had that
// name, and closes it (`fd` then -1). Returns 0; EEXIST with `fd` open when
// a file came at the name; or another errno, with the name this run made
// removed again when the close failed.
int link_and_close(int& fd, int dir, const char* name);

// Gives the unnamed file `fd` the first free hidden name for `base`, where
// the directory lets it be removed again. Returns 0 with `name`, or an
// errno as create_hidden does.
int link_hidden(int fd, int dir, const std::string& base, std::string& name);

// Exchanges the files at the names `a` and `b` in one step. Returns 0 or an
// errno; EINVAL, ENOSYS or EOPNOTSUPP where the file system cannot.
int exchange_names(int dir, const char* a, const char* b);

// After the new file at `hidden` was exchanged with the old one at `name`:
// where `undo` is 0 the old file, now at `hidden`, is removed; where it is
// an errno (the caller's reason not to keep the new file), or the removal
// fails, the two are exchanged back. Returns 0 once the new file stays and
// the old one is gone, or the errno with the old file back at `name` and the
// new one at `hidden`. If the exchange back fails, the new file stays.
int keep_exchanged(int dir, const char* hidden, const char* name, int undo);

// After a failure: closes this run's new file `fd`, if it is open (an
// unnamed file goes with its last descriptor), and removes its `hidden`
// name, if it has one; `fd` is then -1 and `hidden` empty.
void remove_new_file(int& fd, int dir, std::string& hidden);

// Whether the directory `dir` admits new names but lets none be removed
// (chattr +a). There a hidden name could never be taken away again, so none
// is made.
bool directory_is_append_only(int dir);
