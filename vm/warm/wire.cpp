// vm/warm/wire.cpp -- vm/warm/wire.hpp's functions: files, key=value lines and the
// frames of the warm guest's connection.

#include "wire.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

std::string slurp(const char *path)
{
    std::string data;
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return data;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.append(chunk, n);
        if (n < sizeof chunk) // the end, or a failed read: no more to come
            break;
    }
    std::fclose(f);
    return data;
}

std::string value_of(const std::string &lines, const char *key)
{
    std::string want = std::string("\n") + key + "=";
    std::string text = "\n" + lines;
    std::size_t at = text.find(want);
    if (at == std::string::npos)
        return "";
    at += want.size();
    return text.substr(at, text.find('\n', at) - at);
}

bool read_all(int fd, void *data, std::size_t size)
{
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            return false;
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(char type, const char *data, std::size_t size)
{
    unsigned char head[5] = {static_cast<unsigned char>(type), static_cast<unsigned char>(size >> 24),
                             static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 8),
                             static_cast<unsigned char>(size)};
    std::string f(reinterpret_cast<char *>(head), sizeof head);
    f.append(data, size);
    return f;
}

bool read_frame(int fd, char &type, std::string &data)
{
    unsigned char head[5];
    if (!read_all(fd, head, sizeof head))
        return false;
    type = static_cast<char>(head[0]);
    std::size_t size = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) | (std::size_t{head[3]} << 8) | head[4];
    if (size > (16U << 20))
        return false;
    data.resize(size);
    return read_all(fd, data.data(), size);
}

bool write_file(const std::string &path, const std::string &data, mode_t mode, uid_t uid, gid_t gid)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data.data(), data.size()) && fchown(fd, uid, gid) == 0;
    close(fd);
    return ok;
}
