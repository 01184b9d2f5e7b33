// Preloaded into a peer that cannot be given a token of its own: every HTTP request that it sends carries
// "Authorization: Bearer $MCP_BEARER_TOKEN", unless it names an Authorization of its own.
import { Agent, setGlobalDispatcher } from 'undici';

const token = process.env.MCP_BEARER_TOKEN ?? '';
const withToken = (dispatch) => (options, handler) => {
  const headers = { ...(options.headers ?? {}) };
  if (!Object.keys(headers).some((name) => name.toLowerCase() === 'authorization')) {
    headers.authorization = `Bearer ${token}`;
  }
  return dispatch({ ...options, headers }, handler);
};
if (token) setGlobalDispatcher(new Agent().compose(withToken));
