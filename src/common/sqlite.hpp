// A small RAII layer over the SQLite C API: connections and prepared
// statements, bound parameters only, typed column reads that check the type.
#pragma once

namespace vesk::sqlite {

class Connection;

}  // namespace vesk::sqlite
