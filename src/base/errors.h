#pragma once
// Error kinds shared by every area. Each carries the finished user message, exactly as
// the user reads it; callers show what() as it stands.

#include <stdexcept>
#include <string>

namespace errors {

enum class ErrorKind {
    Value,       // bad input: a value that cannot be used
    FileExists,  // an occupied target (rename, copy, move)
    KeyLookup,   // a lookup of a name or code that does not exist
    Runtime,     // anything else that stops an operation
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

class ValueError : public Error {
public:
    explicit ValueError(const std::string& message) : Error(ErrorKind::Value, message) {}
};

class FileExistsError : public Error {
public:
    explicit FileExistsError(const std::string& message) : Error(ErrorKind::FileExists, message) {}
};

class KeyError : public Error {
public:
    explicit KeyError(const std::string& message) : Error(ErrorKind::KeyLookup, message) {}
};

class RuntimeError : public Error {
public:
    explicit RuntimeError(const std::string& message) : Error(ErrorKind::Runtime, message) {}
};

}  // namespace errors
