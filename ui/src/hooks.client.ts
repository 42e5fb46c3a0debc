import type { HandleClientError } from '@sveltejs/kit';

// An error the router catches is written to the console; the error page takes over.
export const handleError: HandleClientError = ({ error, message }) => {
  console.error(error);
  return { message };
};
