// The fleet's tables, made and brought to this program's version at start:
// numbered steps, each applied once and recorded in fleet_schema, all in one
// transaction under an advisory lock, so that servers started at once on one
// database take their turns and the second finds the work done.
#pragma once
#include <string>

// The version this program's steps lead to.
int schemaVersion();
// Applies the steps the database lacks; false with `error` when it cannot
// (the database away, a version newer than this program's).
bool migrateSchema(std::string& error);
