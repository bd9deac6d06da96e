#pragma once
// Walking JSON text byte by byte without a parser: for the places that must look at its
// structure before (or instead of) building a value: a depth bound on outside input, one record
// cut out of a damaged line, blanks added to a compact dump.

namespace json_text {

// Follows the strings of a JSON text one byte at a time. Kept inline: the saved list's reader
// runs it over every byte of the list.
class StringTracker {
public:
    // True when `c` stands outside every string: a bracket, a separator or a blank there is
    // structure. The quotes that open and close a string, and all of its bytes, count as inside.
    bool outside(char c) noexcept
    {
        if (_in_string) {
            if (_escaped)
                _escaped = false;
            else if (c == '\\')
                _escaped = true;
            else if (c == '"')
                _in_string = false;
            return false;
        }
        if (c == '"') {
            _in_string = true;
            return false;
        }
        return true;
    }

private:
    bool _in_string = false;
    bool _escaped = false;
};

}  // namespace json_text
