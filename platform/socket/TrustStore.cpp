#include "platform/socket/TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace quenlet {
namespace {

// What the loaded store was read from; a difference in any of it means the store is stale.
struct Source {
    std::string file;
    std::string dir;
    bool fileExists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static Source now() {
        Source source;
        const char* file = std::getenv(X509_get_default_cert_file_env());
        const char* dir = std::getenv(X509_get_default_cert_dir_env());
        source.file = file ? file : X509_get_default_cert_file();
        source.dir = dir ? dir : X509_get_default_cert_dir();
        struct stat info {};
        if (::stat(source.file.c_str(), &info) == 0) {
            source.fileExists = true;
            source.device = info.st_dev;
            source.inode = info.st_ino;
            source.size = info.st_size;
            source.modified = info.st_mtim;
        }
        return source;
    }

    bool operator==(const Source& other) const {
        return file == other.file && dir == other.dir && fileExists == other.fileExists && device == other.device &&
               inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::shared_ptr<X509_STORE> adopt(X509_STORE* store) { return {store, &X509_STORE_free}; }

std::shared_ptr<X509_STORE> load() {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // Reads the file now and looks into the directory lazily, as a per-connection context would.
    X509_STORE_set_default_paths(store);
    ERR_clear_error();  // a missing file or directory is no error of the connection that comes next
    return adopt(store);
}

}  // namespace

std::shared_ptr<X509_STORE> TrustStore::current() {
    static std::mutex mutex;
    static std::optional<Source> loadedFrom;
    static std::shared_ptr<X509_STORE> loaded;

    const Source source = Source::now();
    // Held across a load, so that many handshakes starting at once wait for one load instead of each
    // making its own.
    std::lock_guard lock(mutex);
    if (!loaded || !loadedFrom || !(*loadedFrom == source)) {
        loaded = load();
        loadedFrom = source;
        if (!loaded) loaded = adopt(X509_STORE_new());
    }
    return loaded;
}

}  // namespace quenlet
