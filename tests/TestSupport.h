// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// Runs the GUI event loop until `done` holds or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Path of a file in tests/fixtures.
std::string FixturePath(const std::string& name);
