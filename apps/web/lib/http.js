// Reading requests and writing answers.
'use strict';

const MAX_JSON_BYTES = 1 << 20;

// A failure that the caller is told about: `message` becomes the answer's `error`.
class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const badRequest = (message) => new HttpError(400, message);

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// An oversized body is read to its end and dropped, so that the sender gets to see the refusal.
async function readBody(request, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of request) {
    size += chunk.length;
    if (size <= limit) chunks.push(chunk);
  }
  if (size > limit) throw new HttpError(413, `the body is larger than ${limit} bytes`);
  return Buffer.concat(chunks);
}

// Returns undefined unless `bytes` hold a JSON object.
function parseObject(bytes) {
  try {
    const value = JSON.parse(bytes);
    return isObject(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

async function readObject(request) {
  const body = parseObject(await readBody(request, MAX_JSON_BYTES));
  if (!body) throw badRequest('the body must be a JSON object');
  return body;
}

function writeJson(response, status, body) {
  response.writeHead(status, {
    'Content-Type': 'application/json',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  response.end(`${JSON.stringify(body)}\n`);
}

module.exports = {HttpError, badRequest, isObject, parseObject, readBody, readObject, writeJson};
