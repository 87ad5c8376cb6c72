#include "libpq_library.hpp"

#include <dlfcn.h>

#include <string>

#include "host/database_errors.hpp"

namespace host::postgres {

namespace {

// libpq's soname since PostgreSQL 8.2; Debian's libpq5 package.
constexpr const char* kLibPq = "libpq.so.5";

class LoadedLibPq {
public:
  LoadedLibPq() {
    handle_ = ::dlopen(kLibPq, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* reason = ::dlerror();
      throw DatabaseError(std::string("database: PostgreSQL needs libpq (Debian's libpq5), which "
                                      "cannot be loaded: ") +
                          (reason != nullptr ? reason : kLibPq));
    }
    bind(functions_.PQconnectdbParams, "PQconnectdbParams");
    bind(functions_.PQfinish, "PQfinish");
    bind(functions_.PQstatus, "PQstatus");
    bind(functions_.PQerrorMessage, "PQerrorMessage");
    bind(functions_.PQsetNoticeProcessor, "PQsetNoticeProcessor");
    bind(functions_.PQtransactionStatus, "PQtransactionStatus");
    bind(functions_.PQexec, "PQexec");
    bind(functions_.PQprepare, "PQprepare");
    bind(functions_.PQexecPrepared, "PQexecPrepared");
    bind(functions_.PQresultStatus, "PQresultStatus");
    bind(functions_.PQresultErrorField, "PQresultErrorField");
    bind(functions_.PQclear, "PQclear");
    bind(functions_.PQntuples, "PQntuples");
    bind(functions_.PQnfields, "PQnfields");
    bind(functions_.PQgetvalue, "PQgetvalue");
    bind(functions_.PQgetlength, "PQgetlength");
    bind(functions_.PQgetisnull, "PQgetisnull");
    bind(functions_.PQcmdTuples, "PQcmdTuples");
    bind(functions_.PQcmdStatus, "PQcmdStatus");
    bind(functions_.PQunescapeBytea, "PQunescapeBytea");
    bind(functions_.PQfreemem, "PQfreemem");
    bind(functions_.PQputCopyData, "PQputCopyData");
    bind(functions_.PQputCopyEnd, "PQputCopyEnd");
    bind(functions_.PQgetResult, "PQgetResult");
    bind(functions_.PQsendQueryParams, "PQsendQueryParams");
    bind(functions_.PQisBusy, "PQisBusy");
    bind(functions_.PQconsumeInput, "PQconsumeInput");
    bind(functions_.PQsocket, "PQsocket");
    bind(functions_.PQconninfoParse, "PQconninfoParse");
    bind(functions_.PQconninfoFree, "PQconninfoFree");
  }
  // Never unloaded: connections and results may outlive anything that would hold it.
  LoadedLibPq(const LoadedLibPq&) = delete;
  LoadedLibPq& operator=(const LoadedLibPq&) = delete;
  ~LoadedLibPq() = default;

  [[nodiscard]] const LibPq& functions() const noexcept { return functions_; }

private:
  template <typename Function>
  void bind(Function& function, const char* name) {
    void* found = ::dlsym(handle_, name);
    if (found == nullptr) {
      throw DatabaseError(std::string("database: the libpq loaded has no ") + name);
    }
    function = reinterpret_cast<Function>(found);
  }

  void* handle_ = nullptr;
  LibPq functions_{};
};

}  // namespace

const LibPq& libpq() {
  // A static local: loaded once, on the first PostgreSQL database, safely from any thread; a
  // failed load throws and is tried again by the next call.
  static const LoadedLibPq loaded;
  return loaded.functions();
}

}  // namespace host::postgres
