// Parsing a signature text into the parameters that drive argument binding.
#include "pyclass/pyclass.h"

namespace pyclass {

namespace {

// Strips spaces, tabs and newlines at both ends; a blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// Splits at the commas that are not nested in brackets or quotes.
std::vector<std::string> split_top(const std::string& s) {
  std::vector<std::string> out;
  // depth counts open brackets, so the comma in "x: dict[str, int]" or "p=(1, 2)" stays inside one
  // item; quote holds the opening quote character, so a comma inside a string default is kept too.
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (char ch : s) {
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(' || ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += ch;
  }
  // An empty list "()" or a trailing comma leaves a blank remainder, which is dropped.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Only these exact spellings are checked; "Optional[int]" or "torch.Tensor" gives Any.
Ann parse_ann(const std::string& text) {
  if (text == "int") return Ann::Int;
  if (text == "str") return Ann::Str;
  if (text == "float") return Ann::Float;
  if (text == "list") return Ann::List;
  if (text == "dict") return Ann::Dict;
  return Ann::Any;
}

}  // namespace

Signature Signature::parse(const std::string& text) {
  Signature sig;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    throw std::invalid_argument("bad signature: " + text);
  }
  // The arrow is sought only after the closing parenthesis, so an arrow inside a default string is
  // never taken as the result annotation.
  size_t arrow = text.find("->", close);
  if (arrow != std::string::npos) {
    sig.result_annotation = trim(text.substr(arrow + 2));
    sig.result = parse_ann(sig.result_annotation);
  }
  py::object literal_eval = py::module_::import("ast").attr("literal_eval");
  bool keyword_only = false;
  for (const std::string& item : split_top(text.substr(open + 1, close - open - 1))) {
    // `/` is skipped: the parameters before it are bound as positional-or-keyword.
    if (item == "/") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    Param p;
    std::string rest = item;
    // `**` is tested before `*`, since "**kwargs" also starts with `*`; *args, like a bare `*`,
    // makes every later parameter keyword-only.
    if (rest.rfind("**", 0) == 0) {
      p.kind = Param::VarKwargs;
      rest = rest.substr(2);
    } else if (rest.rfind("*", 0) == 0) {
      p.kind = Param::VarArgs;
      rest = rest.substr(1);
      keyword_only = true;
    } else {
      p.kind = keyword_only ? Param::KeywordOnly : Param::Positional;
    }
    // The default is cut off first, at the first `=`; ast.literal_eval accepts only literals such
    // as None, 0.01 or 'x'.
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      p.default_value = literal_eval(trim(rest.substr(eq + 1)));
      rest = rest.substr(0, eq);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      p.annotation = trim(rest.substr(colon + 1));
      p.ann = parse_ann(p.annotation);
      rest = rest.substr(0, colon);
    }
    p.name = trim(rest);
    p.pyname = py::reinterpret_steal<py::object>(intern(p.name.c_str()));
    int index = static_cast<int>(sig.params.size());
    if (p.kind == Param::Positional) ++sig.n_positional;
    if (p.kind == Param::VarArgs) sig.var_args = index;
    if (p.kind == Param::VarKwargs) sig.var_kwargs = index;
    sig.params.push_back(std::move(p));
  }
  // Call keeps bound values in a fixed array of kMaxParams slots, so a longer list is refused.
  if (sig.params.size() > static_cast<size_t>(Call::kMaxParams)) {
    throw std::invalid_argument("too many parameters: " + text);
  }
  // The text `inspect.signature` reads: names and defaults, no annotations.
  sig.text = "(";
  bool star_written = false;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (i > 0) sig.text += ", ";
    if (p.kind == Param::KeywordOnly && !star_written && sig.var_args < 0) {
      sig.text += "*, ";
      star_written = true;
    }
    if (p.kind == Param::VarArgs) sig.text += "*";
    if (p.kind == Param::VarKwargs) sig.text += "**";
    sig.text += p.name;
    if (p.has_default()) sig.text += "=" + str(py::repr(p.default_value));
  }
  sig.text += ")";
  for (const Param& p : sig.params) sig.has_conversions |= p.ann != Ann::Any;
  // bound_first needs a positional first parameter named exactly self or cls; "(x, y)" leaves it
  // false.
  sig.bound_first = !sig.params.empty() && sig.params[0].kind == Param::Positional &&
                    (sig.params[0].name == "self" || sig.params[0].name == "cls");
  return sig;
}

}  // namespace pyclass
