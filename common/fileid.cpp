/*
 * Turns names and descriptors into identities through stat, falling back to the parent folder when
 * the name's own lookup fails, and compares those instead of spellings.
 */
#include "fileid.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace {

FileId IdOfStat(const struct stat& st) {
    FileId id;
    id.known = true;
    id.regular = S_ISREG(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

}  // namespace

FileId FileIdOf(const char* name) {
    struct stat st;
    if (name == nullptr) return FileId{};
    if (stat(name, &st) == 0) return IdOfStat(st);
    // A new file: the folder that would hold it and its last component.
    const char* slash = std::strrchr(name, '/');
    const char* leaf = slash ? slash + 1 : name;
    char folder[PATH_MAX];
    // The root keeps its slash: "/a" gives 1 and folder "/", "x/a" gives 1 and "x".
    size_t folderLength = slash == nullptr ? 0 : slash == name ? 1 : size_t(slash - name);
    // Using >= leaves room for the terminating zero in both copies below.
    if (*leaf == '\0' || std::strlen(leaf) >= sizeof FileId{}.leaf || folderLength >= sizeof folder)
        return FileId{};
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else {
        std::memcpy(folder, name, folderLength);
        folder[folderLength] = '\0';
    }
    if (stat(folder, &st) != 0) return FileId{};
    FileId id = IdOfStat(st);
    // IdOfStat saw a directory and left this false, which would make SameFile reject every new
    // name.
    id.regular = true;  // the file it would be
    std::strcpy(id.leaf, leaf);
    return id;
}

FileId FileIdOfStream(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? IdOfStat(st) : FileId{};
}

bool SameFile(const FileId& a, const FileId& b) {
    // New files in one folder share dev and ino, so only leaf separates them; hard links match
    // with empty leaves.
    return a.known && b.known && a.regular && b.regular && a.dev == b.dev && a.ino == b.ino &&
           std::strcmp(a.leaf, b.leaf) == 0;
}
