// The kinds of value that a request's fields may hold, and the check of a body against them.
'use strict';

const {badRequest, isObject} = require('./http');

const MAX_INT = 2 ** 31 - 1;

// `expected` completes the sentence "<field> must be ...".
const kind = (expected, accepts, store = (value) => value) => ({expected, accepts, store});

const isText = (value) => typeof value === 'string';
const isBetween = (value, min, max) => Number.isInteger(value) && value >= min && value <= max;
const isId = (value) => isBetween(value, 1, MAX_INT);
const isListOf = (accepts) => (value) => Array.isArray(value) && value.every(accepts);

const text = kind('a text', isText);
const texts = kind('a list of texts', isListOf(isText));
const flag = kind('true or false', (value) => typeof value === 'boolean');
const positive = kind('a positive integer', isId);
const ids = kind('a list of positive integers', isListOf(isId));
const object = kind('a JSON object', isObject, JSON.stringify);
const objects = kind('a list of JSON objects', isListOf(isObject), JSON.stringify);

const oneOf = (...values) => kind(`one of ${values.join(', ')}`, (value) => values.includes(value));
const between = (min, max) =>
    kind(`an integer from ${min} to ${max}`, (value) => isBetween(value, min, max));
const textUpTo = (max) =>
    kind(`a text of at most ${max} characters`, (value) => isText(value) && [...value].length <= max);

// A text that ends up on a command line, where a leading "-" would make it an option.
const argument = (max) =>
    kind(`a text of at most ${max} characters that does not begin with '-'`,
         (value) => textUpTo(max).accepts(value) && !value.trimStart().startsWith('-'));

// A text that is safe as the name of a file and of a git branch.
const identifier = (max) =>
    kind(`at most ${max} letters, digits, '.', '_' and '-' that begin with a letter or digit, ` +
             `hold no '..' and end in neither '.' nor '.lock'`,
         (value) => textUpTo(max).accepts(value) && /^[A-Za-z0-9][\w.-]*$/.test(value) &&
             !/\.\.|\.(lock)?$/i.test(value));

const vendor = oneOf('anthropic', 'google', 'openai', 'pi');

// Returns the columns that `body` sets. A null or an empty text leaves a column at its default.
function readFields(body, fields) {
  const row = {};
  for (const [name, value] of Object.entries(body)) {
    if (!Object.hasOwn(fields, name)) throw badRequest(`there is no field ${JSON.stringify(name)}`);
    if (value === null || value === '') continue;
    if (!fields[name].accepts(value)) throw badRequest(`${name} must be ${fields[name].expected}`);
    row[name] = fields[name].store(value);
  }
  return row;
}

// Refuses a row in which one of these text columns is missing or blank.
function requireTexts(row, ...names) {
  const missing = names.find((name) => !row[name]?.trim());
  if (missing) throw badRequest(`${missing} is required`);
}

module.exports = {
  argument, between, flag, identifier, ids, isId, kind, object, objects, oneOf, positive,
  readFields, requireTexts, text, texts, textUpTo, vendor,
};
