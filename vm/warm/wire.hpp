// vm/warm/wire.hpp -- what the warm guest's server reads and writes: whole
// files, key=value lines, and the frames of its connection to the host (a
// type byte, a 4-byte big-endian length, the bytes; vm/warm/server.cpp says
// which types there are). Gives the functions below; vm/warm/wire.cpp holds them.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The whole file at PATH (empty where it cannot be read)
std::string slurp(const char *path);
// The value of KEY in key=value lines (empty where it is not there)
std::string value_of(const std::string &lines, const char *key);
// SIZE bytes from or to FD, whole, through interruptions; false where the
// descriptor ended or failed first
bool read_all(int fd, void *data, std::size_t size);
bool write_all(int fd, const char *data, std::size_t size);
// One frame of TYPE holding DATA
std::string frame(char type, const char *data, std::size_t size);
// One frame, read whole (the request, before the command starts); false at
// the connection's end or at a frame of more than 16 MB
bool read_frame(int fd, char &type, std::string &data);
// DATA into a new file at PATH, of MODE, owned by UID and GID
bool write_file(const std::string &path, const std::string &data, mode_t mode, uid_t uid, gid_t gid);
