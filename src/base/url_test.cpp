#include "base/url.h"

#include <utility>

#include "support/matchers.h"

namespace qv::url {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using Pair = std::pair<std::string_view, std::string_view>;

TEST(URLTest, DecodesEachField) {
  const URL url = Must(Parse("HTTPS://me:p@ss%2F@[::1]:8443/a%2Fb/c d?x=1+2&x=%26#top%20"));
  EXPECT_EQ(url.Origin(), "https://[::1]:8443");
  EXPECT_EQ(url.User.value().Name, "me");
  EXPECT_EQ(url.User->Password, "p@ss/");
  EXPECT_EQ(url.Hostname(), "::1");
  EXPECT_EQ(url.Port(), "8443");
  EXPECT_EQ(url.Path, "/a/b/c d");
  EXPECT_THAT(url.Query().GetAll("x"), testing::ElementsAre("1 2", "&"));
  EXPECT_EQ(url.Fragment, "top ");
  EXPECT_EQ(Must(Parse("http://[::1]")).Port(), "");
  EXPECT_EQ(Must(Parse("http://h?q")).RequestTarget(), "/?q");
  EXPECT_FALSE(Must(Parse("localhost:8000")).IsHttp());
}

TEST(URLTest, RendersWhatItRead) {
  for (std::string_view text :
       {"", "https://h", "https://u:@h:1/a%2Fb(c)?q=%zz#f%2F", "file:///C:/a", "mailto:a@b", "//h/p", "a/b:c",
        "postgresql:///db?host=/tmp", "http://[fe80::1%25eth0]/"}) {
    EXPECT_EQ(Must(Parse(text)).String(), text);
  }
  EXPECT_EQ(Must(Parse("https://u:a@b@h/My Project%2Fé")).String(),
            "https://u:a%40b@h/My%20Project%2F%C3%A9");

  URL edited = Must(Parse("https://h/a%2Fb"));
  edited.Path = "/c?";
  edited.User = UserInfo{.Name = "a:b", .Password = "/#?%"};
  EXPECT_EQ(edited.String(), "https://a%3Ab:%2F%23%3F%25@h/c%3F");
}

TEST(URLTest, RefusesWithoutShowingThePassword) {
  for (const auto& [text, message] : std::initializer_list<Pair>{
           {"git@host:owner/repo.git", "first path segment in URL cannot contain colon"},
           {"://h", "missing protocol scheme"},
           {"http://h/\r\nX: y", "invalid control character in URL"},
           {"http://user:pass/word@h", "invalid port after host"},
           {"http://user:pass%word@h", "invalid userinfo"},
           {"http://good\\@evil", "invalid userinfo"},
           {"http://[::1", "missing ']' in host"},
           {"http://[::1]x", "invalid port after host"},
           {"http://a b", "invalid character in host name"},
           {"http://evil%2f.good", "invalid character in host name"},
           {"http://h/%4", R"(invalid URL escape "%4")"},
       }) {
    EXPECT_THAT(Parse(text), FailsWith(message)) << text;
  }
}

TEST(URLTest, ResolvesTheExamplesOfTheRfc) {
  const URL base = Must(Parse("http://a/b/c/d;p?q"));
  for (const auto& [reference, resolved] : std::initializer_list<Pair>{
           {"g:h", "g:h"},
           {"g", "http://a/b/c/g"},
           {"/./g", "http://a/g"},
           {"//g", "http://g"},
           {"?y", "http://a/b/c/d;p?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"", "http://a/b/c/d;p?q"},
           {".", "http://a/b/c/"},
           {"../..", "http://a/"},
           {"../../../g", "http://a/g"},
           {"g/../h?y/../x", "http://a/b/c/h?y/../x"},
       }) {
    EXPECT_EQ(base.Resolve(Must(Parse(reference))).String(), resolved) << reference;
  }
}

TEST(URLTest, RedactsPasswordsInText) {
  struct Case {
    std::string In;
    std::string Out;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://quorvantelisk:s3cret@127.0.0.1:5432/db",
            "postgresql://quorvantelisk:[redacted]@127.0.0.1:5432/db"},
           {"postgresql://user@host:5432/db", "postgresql://user@host:5432/db"},
           {"http://host:80/x", "http://host:80/x"},
           {"no url here", "no url here"},
           {"a://u:p@h b://v:q@i", "a://u:[redacted]@h b://v:[redacted]@i"},
           {"url='x://u:p@h' done", "url='x://u:[redacted]@h' done"},
           {"\"x://u:p@h\"", "\"x://u:[redacted]@h\""},
           // A password that holds "@" is masked whole.
           {"x://u:p@ss@word@host/db next", "x://u:[redacted]@host/db next"},
       }) {
    EXPECT_EQ(RedactUrlCredentials(c.In), c.Out) << c.In;
  }
}

TEST(URLTest, EscapesForEachPlace) {
  EXPECT_EQ(QueryEscape("a b+/é~"), "a+b%2B%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b+/?@"), "a%20b+%2F%3F@");
  EXPECT_THAT(PathUnescape("a+%2b"), IsOkAnd("a++"));
  EXPECT_EQ((Values{{"b", "x y"}, {"$top", "1"}, {"b", ""}}).Encode(), "%24top=1&b=x+y&b=");
  EXPECT_EQ(Values::Parse("a&&b=%zz&c=1;d=2&e==").Encode(), "a=&e=%3D");
}

}  // namespace
}  // namespace qv::url
