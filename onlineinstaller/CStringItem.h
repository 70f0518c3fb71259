// A configured text with its font (index into the nine shared fonts) and colour, read from the
// notation "text|font name|colour".
#pragma once

#include <string>

class CStringItem
{
public:
    CStringItem() = default;
    virtual ~CStringItem() {}

    // 1 when the notation was complete (or had the text alone); 0 when the colour part is
    // missing after a font part (text and font are then set). Null reads as empty.
    int Parse(const wchar_t* notation);
    // Empty text and font 0; the colour stays.
    void Reset();
    bool IsEmpty() const { return text_.empty(); }

    const std::wstring& GetText() const { return text_; }
    void SetText(const std::wstring& text) { text_ = text; }
    int GetFontIndex() const { return font_; }
    void SetFontIndex(int font) { font_ = font; }
    int GetColor() const { return color_; }
    void SetColor(int color) { color_ = color; }

private:
    std::wstring text_;
    int font_ = 0;
    int color_ = 0;
};
