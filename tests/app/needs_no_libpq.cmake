# The program must not need libpq to start: the PostgreSQL engine loads it when DATABASE_URL
# names PostgreSQL, so a bot on SQLite maps none of it. Run as
# cmake -DPROGRAM=path/to/stars-bot -P needs_no_libpq.cmake
execute_process(COMMAND readelf --dynamic "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read ${PROGRAM} (binutils)")
endif()
if(dynamic MATCHES "NEEDED[^\n]*libpq")
  message(FATAL_ERROR "${PROGRAM} needs libpq at start: link the host without it")
endif()
