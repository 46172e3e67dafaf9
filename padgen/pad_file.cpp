// pad.txt's policy over the replacement of a file (replace_file.h). An
// existing FIFO or character device that is itself pad.txt is written as
// the stream it is; a directory is refused; anything else, a symbolic link
// included whatever it points at, is replaced, its target never opened. The
// new pad is written to a file of its own in the same directory, and only
// when every byte is written and the file is closed does it take the place
// of pad.txt, in one step. A reader therefore sees the whole old pad or the
// whole new one, and a failing or interrupted run leaves pad.txt as it was.
//
// The exit status agrees with pad.txt. The signals that would end the run are
// held back from the first byte to the last step; a signal that came before
// the new pad is in place ends the run with the old one kept, and one that
// comes after it cannot end the run any more: it stays held back until the
// process ends with the message written. The exchange is what keeps that
// window short and cheap: it is undone by a second exchange, while a rename
// over the old pad could not be, and on ext4 such a rename also waits for
// the new file's blocks to be allocated, which the exchange does not.
// Where the file system has no exchange, a plain rename is the one step.
//
// The new file is not synced. Syncing would make every run wait for the disk
// (a gigabyte takes seconds, against the fraction of a second it takes to
// hand it to the page cache), and it protects only against a crash of the
// whole system, not of padgen: written data survives the process in the
// page cache whatever happens to it. After such a crash pad.txt may be empty
// or shorter than it was written, or still the old pad; the pad is test data
// that can be made again, and whoever needs it on the disk runs sync.
#include "pad_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

Judgement judge_pad(int, const char*, const struct stat& st, Moment when, const void*)
{
    if (S_ISDIR(st.st_mode))
        return {FoundUse::refuse, EISDIR, nullptr};
    if (when == Moment::start && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
        return {FoundUse::stream_into};
    return {};
}

int error_of(const ReplaceResult& result)
{
    return result.ok() ? 0 : result.error;
}

}  // namespace

int open_pad_target(PadTarget& target, bool allow_tmpfile)
{
    ReplacePolicy policy;
    policy.judge = judge_pad;
    policy.signals = WhileWriting::signals_held;
    policy.drop_old_cache = true;
    policy.unnamed_files = allow_tmpfile;
    return error_of(replace_begin(target, pad_file_name, policy));
}

int write_pad_bytes(const PadTarget& target, const std::uint8_t* bytes, std::size_t n)
{
    return replace_write(target, bytes, n);
}

int finish_pad_target(PadTarget& target)
{
    return error_of(replace_finish(target));
}

void abandon_pad_target(PadTarget& target)
{
    replace_abandon(target);
}

void release_pad_signals(PadTarget& target)
{
    replace_release_signals(target);
}
