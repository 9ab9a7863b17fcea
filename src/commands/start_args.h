/*
 * Holds the three strings the page sends to start a stream, with the table that ties each one to
 * its JSON key; none may be left out.
 */
#pragma once
// The argument record of desktop_start_stream.

#include <string>

#include "base/json.h"

namespace commands {

struct StartArgs {
  std::string tarn_id;
  std::string source_id;
  std::string pass;

  // Built on the first call and shared by reference from then on.
  static const base::json::RecordTable<StartArgs>& fields() {
    static const base::json::RecordTable<StartArgs> table = base::json::RecordTable<StartArgs>("StartArgs")
                                                                .required("tarnId", &StartArgs::tarn_id)
                                                                .required("sourceId", &StartArgs::source_id)
                                                                .required("pass", &StartArgs::pass);
    return table;
  }
};

}  // namespace commands
