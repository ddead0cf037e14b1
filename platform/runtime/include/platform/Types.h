// Basic types of the class library: strings, handles, the root object and events.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// Text of the system. On Linux every text is UTF-8.
using AnsiString = std::string;

using UINT = unsigned int;
using DWORD = std::uint32_t;
using BOOL = int;
using LPCSTR = const char*;
struct HWND__;
using HWND = HWND__*;
using HINSTANCE = void*;

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Base of the class library's exceptions: carries a message shown to the user.
class Exception : public std::exception {
public:
    explicit Exception(AnsiString msg) : Message(std::move(msg)) {}
    const char* what() const noexcept override { return Message.c_str(); }
    AnsiString Message;
};

// Cursor identifiers.
using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crHandPoint = -21;

// Modal results.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
