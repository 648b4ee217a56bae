// Which file a name or an open stream stands for, so that a program can refuse to open an output
// that is one of its inputs (opening it for writing would truncate it).
#pragma once

#include <sys/types.h>

// Device and inode of an existing file; for a name that does not exist yet, those of the folder
// that would hold it together with its last component, so that "a.ts" and "./a.ts" match before
// either exists. No heap memory: the programs stay free of the C++ runtime library.
struct FileId {
    bool known = false;
    bool regular = false;  // a device or a pipe cannot be overwritten by mistake
    dev_t dev = 0;
    ino_t ino = 0;
    char leaf[256] = {};   // last component of a name that does not exist yet, else empty
};

FileId FileIdOf(const char* name);  // unknown for a null name or one that cannot be looked up
FileId FileIdOfStream(int fd);      // the file behind an open descriptor
// True when both are known and are one regular file, existing or to be made.
bool SameFile(const FileId& a, const FileId& b);
