/*
 * Drives a sign-in from start to callback against a fake MCP server and a fake authorization
 * server. The fixture creates server 1, publishes the metadata and answers the token request only
 * if the verifier fits the challenge that Authorize noted down. A test must therefore call
 * Authorize before a callback that is to succeed. The tests vary the code, the clock, the server's
 * row or the metadata, and check the refusal and what was stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mcp/routes.h"
#include "api/testing.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"
#include "mcp/testing.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::api::mcp {
namespace {

constexpr std::string_view kRedirect = "http://localhost:3200/api/mcp-servers/oauth/callback";
constexpr std::string_view kUnknown = "400 unknown or expired sign-in — start the sign-in again";

class McpOAuthTest : public test::RouteTest {
 protected:
  McpOAuthTest() {
    mcpreg::Input input = server_.Definition("docs");
    // In lower case on purpose: the sign-in has to remove this header, not add a second one beside
    // it.
    input.Headers = {{"authorization", "global/OLD"}};
    // The sign-in and its discovery must leave the server switched off; the first test reads this
    // flag back.
    input.Enabled = false;
    api_.Post("/internal/mcp-servers", json::Encode(input));
    Publish({}, {});
    issuer_.On("POST /register", 201, R"({"client_id": "client-7"})");
    issuer_.On("POST /token", [this](const Request& request) -> Reply {
      const url::Values form = url::Values::Parse(TRY(httpapi::ReadBody(request)));
      // This is the S256 method of PKCE: the challenge is the SHA-256 of the verifier in URL-safe
      // Base64 without padding.
      const std::string challenge = Base64Encode(crypto::Sha256(form.Get("code_verifier")), Base64::kRawURL);
      if (challenge != challenge_.Copy() || form.Get("code") != "good" ||
          form.Get("client_id") != "client-7") {
        // The description quotes a secret that one test puts into the vault, to show that an
        // outside server's text is redacted.
        return test::Answer(400, R"({"error": "invalid_grant", "error_description": "known-secret"})");
      }
      // The odd case shows that the token type is compared without regard to case; the header sent
      // later still says "Bearer".
      return test::Answer(200, R"({"access_token": "fresh-token", "token_type": "bEarer"})");
    });
  }

  // Serves both metadata documents, with these members replaced.
  void Publish(const json::Object& resource_changes, const json::Object& issuer_changes) {
    // The slash at the end must not be doubled: the document is served at /tenant/.well-known, and
    // another test names the same issuer without the slash.
    json::Object resource{{"authorization_servers", json::Array{issuer_.URL("/tenant/")}},
                          {"scopes_supported", json::Array{"read", "write"}}};
    // The endpoint has a query of its own: own=1 has to survive, while its state must give way to
    // the one of the sign-in.
    json::Object issuer{{"authorization_endpoint", issuer_.URL("/authorize?own=1&state=theirs")},
                        {"token_endpoint", issuer_.URL("/token")},
                        {"registration_endpoint", issuer_.URL("/register")}};
    // A replaced member may be null or empty, which is how the tests take one out of a document.
    resource.Merge(resource_changes);
    issuer.Merge(issuer_changes);
    server_.Http().On("GET /.well-known/oauth-protected-resource", 200, json::Encode(resource));
    issuer_.On("GET /tenant/.well-known/openid-configuration", 200, json::Encode(issuer));
  }

  test::ApiResponse Start(std::string_view redirect = kRedirect) {
    // The server posted by the constructor is the first row, hence id 1.
    return api_.Post("/internal/mcp-servers/1/oauth/start",
                     json::Encode(json::Object{{"redirect_uri", redirect}}));
  }

  // Starts, and does the browser's part.
  url::Values Authorize() {
    // No page is fetched. The query of the authorize URL already holds the state that Callback
    // sends back, and the challenge is kept for the token endpoint.
    const url::Values query = test::Must(url::Parse(Start().JSON()["authorize_url"].String())).Query();
    *challenge_.Lock() = query.Get("code_challenge");
    return query;
  }

  test::ApiResponse Callback(const url::Values& query, std::string_view code = "good",
                             std::string_view error = "") {
    return api_.Post(
        "/internal/mcp-servers/oauth/callback",
        json::Encode(json::Object{{"state", query.Get("state")}, {"code", code}, {"error", error}}));
  }

  // Outlives the vault, which counts reads on threads that hold timers of this clock until it closes.
  test::FakeClock clock_;
  test::ScopedVault vault_{&db_.Pool()};
  // Written by the test and read by the token endpoint's handler, hence the access through Lock
  // and Copy.
  Guarded<std::string> challenge_;
  test::McpFake server_{{test::ReadTool("get")}};
  test::HttpFake issuer_;
  test::ApiClient api_ = Serve(Register, Context::Background(clock_));
};

TEST_F(McpOAuthTest, AWholeSignInServesOnce) {
  const url::Values query = Authorize();
  // Three checks in one string: own is "1", scope is "read write" and resource is the server's
  // URL.
  EXPECT_EQ(query.Get("own") + query.Get("scope") + query.Get("resource"), "1read write" + server_.URL());
  EXPECT_EQ(query.GetAll("state").size(), 1u);
  EXPECT_EQ(issuer_.Last("/register").JSON()["redirect_uris"][0].String(), kRedirect);

  EXPECT_EQ(json::Encode(Callback(query).JSON()["result"]["added"]), R"(["get"])");
  EXPECT_EQ(server_.Http().Last("POST /mcp").Header("Authorization"), "Bearer fresh-token");
  // The old reference is gone along with its lower-case header, and the f at the end is the
  // enabled flag, still false.
  EXPECT_EQ(db_.Get<std::string>("SELECT concat_ws(' ', headers, enabled) FROM mcp_servers"),
            R"({"Authorization": "global/MCP_DOCS_AUTHORIZATION"} f)");
  EXPECT_EQ(vault::Redact("fresh-token").Count, 1);

  EXPECT_EQ(Callback(query).Refusal(), kUnknown);
  // Still one request, so the second callback was refused before it reached the token endpoint.
  EXPECT_EQ(issuer_.Count("/token"), 1u);
}

TEST_F(McpOAuthTest, ACallbackThatFailsEndsTheSignInAndStoresNothing) {
  vault_.Put("global/KNOWN", "known-secret");
  url::Values query = Authorize();
  EXPECT_EQ(Callback(query, "bad").Refusal(), "502 token exchange failed: invalid_grant: [global/KNOWN]");
  // The code is good this time, but the failed exchange has already used up the state.
  EXPECT_EQ(Callback(query).Refusal(), kUnknown);

  query = Authorize();
  EXPECT_EQ(Callback(query, "", "access_denied").Refusal(), "400 sign-in refused: access_denied");
  EXPECT_EQ(Callback(query).Refusal(), kUnknown);

  query = Authorize();
  // Past the time for which a sign-in is kept.
  clock_.Advance(11min);
  EXPECT_EQ(Callback(query).Refusal(), kUnknown);

  query = Authorize();
  // The exchange itself succeeds here; the refusal comes from comparing the row with the URL in
  // the grant.
  db_.Exec("UPDATE mcp_servers SET url = url || '2'");
  EXPECT_EQ(Callback(query).Refusal(), "409 the server's URL changed during the sign-in — sign in again");

  issuer_.On("POST /token", 200, R"({"access_token": "t", "token_type": "mac"})");
  EXPECT_EQ(Callback(Authorize()).Refusal(), R"(502 unsupported token type "mac")");
  // The one secret is the "known-secret" put in at the top, so none of these callbacks has stored
  // a token.
  EXPECT_EQ(test::Must(vault::Active()->GetStore().List(Context::Background())).size(), 1u);
}

TEST_F(McpOAuthTest, TheAdvertisedMetadataComesFirstAndAFailedDiscoveryKeepsTheToken) {
  const json::Object resource{{"resource", server_.Http().URL("/all")},
                              {"authorization_servers", json::Array{issuer_.URL("/tenant")}}};
  server_.Http().On("GET /meta", 200, json::Encode(resource));
  // The 401 points to /meta, whose resource is /all. Finding /all in the query proves that this
  // document was preferred to the one at the well-known path.
  server_.Http().On(
      "POST /mcp", 401, "",
      {{"WWW-Authenticate", "Bearer resource_metadata=\"" + server_.Http().URL("/meta") + '"'}});
  const url::Values query = Authorize();
  EXPECT_EQ(query.Get("resource"), server_.Http().URL("/all"));
  // The server goes on answering 401, so discovery fails after the token is stored, and the
  // callback reports that in its body instead of refusing.
  EXPECT_EQ(
      Callback(query).Body,
      R"({"server_id":1,"name":"docs","discovered":false,"discovery_error":"connect: HTTP 401 Unauthorized"})"
      "\n");
}

TEST_F(McpOAuthTest, UnsafeMetadataAndRedirectsStopTheStart) {
  issuer_.On("POST /none", 404);
  // Each case changes one member of one document and leaves the rest valid, so the refusal can
  // only come from that member.
  const struct {
    json::Object Resource, Issuer;
    std::string Want;
  } cases[] = {
      {{{"resource", issuer_.URL("/mcp")}},
       {},
       "502 the server's metadata names a resource of another origin"},
      {{{"authorization_servers", nullptr}},
       {},
       "502 the server publishes no OAuth protected-resource metadata"},
      {{},
       {{"authorization_endpoint", "javascript:alert(1)"}},
       "502 authorization endpoint: not an http(s) URL"},
      {{}, {{"token_endpoint", "file:///x"}}, "502 token endpoint: not an http(s) URL"},
      {{}, {{"token_endpoint", ""}}, "502 the authorization server publishes no metadata"},
      {{},
       {{"registration_endpoint", ""}},
       "502 the authorization server offers no dynamic client registration"},
      {{}, {{"registration_endpoint", issuer_.URL("/none")}}, "502 client registration failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    Publish(c.Resource, c.Issuer);
    EXPECT_THAT(Start().Refusal(), testing::StartsWith(c.Want));
  }
  // The redirect URI is held to its exact path: a slash, a query or a fragment after it is enough
  // for a 400.
  for (const char* tail : {"/", "?a=1", "#a"}) EXPECT_EQ(Start(std::string(kRedirect) + tail).Status, 400);
  // The one case that gets as far as registering does so at /none, so a count of zero shows that
  // the others stopped before it.
  EXPECT_EQ(issuer_.Count("/register"), 0u);
}

}  // namespace
}  // namespace qv::api::mcp
