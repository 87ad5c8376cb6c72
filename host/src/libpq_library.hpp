#pragma once

// libpq, loaded when the first PostgreSQL database is opened rather than when the program
// starts: a bot on SQLite then maps neither libpq nor what it pulls in (GnuTLS, Kerberos, LDAP:
// about 3.5 MiB). The calls go through these pointers, which are libpq's own functions.

#include <libpq-fe.h>

namespace host::postgres {

struct LibPq {
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
  decltype(&::PQtransactionStatus) PQtransactionStatus;
  decltype(&::PQexec) PQexec;
  decltype(&::PQprepare) PQprepare;
  decltype(&::PQexecPrepared) PQexecPrepared;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQclear) PQclear;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQnfields) PQnfields;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQcmdTuples) PQcmdTuples;
  decltype(&::PQcmdStatus) PQcmdStatus;
  decltype(&::PQunescapeBytea) PQunescapeBytea;
  decltype(&::PQfreemem) PQfreemem;
  decltype(&::PQputCopyData) PQputCopyData;
  decltype(&::PQputCopyEnd) PQputCopyEnd;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQisBusy) PQisBusy;
  decltype(&::PQconsumeInput) PQconsumeInput;
  decltype(&::PQsocket) PQsocket;
  decltype(&::PQconninfoParse) PQconninfoParse;
  decltype(&::PQconninfoFree) PQconninfoFree;
};

// libpq's functions, the library loaded on the first call (once for the process, which is
// where a loaded library lives). Throws DatabaseError when it cannot be loaded.
const LibPq& libpq();

}  // namespace host::postgres
