// collector-read: checks the collector's output files, loads them into an
// SQLite database and exports the database as CSV files.
#include "reader/reader.h"

int main(int argc, char** argv) {
  Reader reader;
  return reader_main(reader, argc, argv);
}
